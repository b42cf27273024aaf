// The bin monitor against libmodbus slaves on 127.0.0.1, with bin monitors
// in a scene set through the scene store and the real bin-monitor.sqlite
// in a temporary user-data directory: the table and the inquiry answers,
// the values read by every function code, names that look like SQL,
// configuration errors, and scene changes while the worker polls and
// inquiries run.
#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storekeep/bin_monitor_storage.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "support/modbus_test_server.h"
#include "support/scene_builder.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "utils/filesystem.h"
#include "vyr_binmonitor.h"

namespace {

using device_test::ModbusTestServer;
using device_test::numberProperty;
using device_test::Properties;
using device_test::SceneBuilder;
using device_test::textProperty;
using nlohmann::json;
using qlm_test::waitUntil;
using Table = ModbusTestServer::Table;

const char* const kAll = R"({"is_all":true})";

// One bin of a binjson text.
struct BinEntry {
  std::string name;
  std::string area;
  int status;
  int holder;
};

std::string binJson(const std::vector<BinEntry>& bins) {
  json list = json::array();
  for (const BinEntry& b : bins) {
    list.push_back({{"binname", b.name}, {"binareaname", b.area}, {"binaddress", b.status}, {"binholderaddress", b.holder}});
  }
  return list.dump();
}

// A bin monitor's properties: the slave on 127.0.0.1:port.
Properties monitorOn(uint16_t port, uint32_t funcode, const std::string& binjson) {
  return {textProperty("ip", "127.0.0.1"), numberProperty("port", port), numberProperty("slaveid", 1),
          numberProperty("funcode", funcode), textProperty("binjson", binjson)};
}

// A row of binonmonitor: binname, binstatus, holder, goodsid, content, binarea.
using Row = std::tuple<std::string, int, int, std::string, std::string, std::string>;

class BinMonitorTest : public testing::Test {
 protected:
  void SetUp() override {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(userData_.path());
    ASSERT_TRUE(server_.start()) << server_.error();
  }
  void TearDown() override {
    monitor_.reset();
    std::string error;
    SceneBuilder().apply(error);
  }

  // Sets the scene, then builds, sets up and runs the plug-in.
  void start(const SceneBuilder& scene) {
    apply(scene);
    monitor_ = std::make_unique<VyrBinmonitor>();
    core_test::setUpPlugin(*monitor_, "VyrBinmonitor", lua_.get());
    monitor_->run();
  }
  void apply(const SceneBuilder& scene) {
    std::string error;
    ASSERT_TRUE(scene.apply(error)) << error;
  }

  std::string inquire(const std::string& request) { return monitor_->BinInquire(request); }
  // The bin object of one bin (null when unknown).
  json bin(const std::string& id) {
    return json::parse(inquire(json{{"is_all", false}, {"is_group", false}, {"id", id}}.dump()));
  }

  std::vector<Row> rows() {
    SQLite::Database db(monitor_->dbPath(), SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "SELECT * FROM binonmonitor");
    std::vector<Row> out;
    while (select.executeStep()) {
      out.emplace_back(select.getColumn(0).getString(), select.getColumn(1).getInt(), select.getColumn(2).getInt(),
                       select.getColumn(3).getString(), select.getColumn(4).getString(),
                       select.getColumn(5).getString());
    }
    return out;
  }

  qlm_test::TempDir userData_;
  qlm_test::LogCapture log_;
  core_test::LuaState lua_;
  ModbusTestServer server_{{{0, 64}, {0, 64}, {0, 64}, {0, 64}}};
  std::unique_ptr<VyrBinmonitor> monitor_;
};

TEST_F(BinMonitorTest, DefaultBinJsonGivesOneRowAndAnswersThroughTheService) {
  start(SceneBuilder().binMonitor("monitor-1", monitorOn(server_.port(), 1, VyrBinmonitor::kDefaultBinJson)));

  EXPECT_EQ(rows(), (std::vector<Row>{{"\"bin-01\"", 0, 0, "goodsId", "ambrel", "\"aa\""}}));
  // Polled at least once (two one-item reads), the coils being 0.
  ASSERT_TRUE(waitUntil([&] { return server_.requestCount() >= 2; }));
  const auto requests = server_.requests();
  EXPECT_EQ(requests[0].function(), 1);
  EXPECT_EQ(requests[0].address(), 0);
  EXPECT_EQ(requests[0].quantity(), 1);
  EXPECT_EQ(requests[1].address(), 1);

  qlm::NPluginInterface* caller = monitor_.get();
  EXPECT_EQ(caller->callService<std::string>("VyrBinmonitor", "BinInquire", std::string(kAll)),
            R"([{"filled":false,"holder":0,"id":"bin-01"}])");
}

TEST_F(BinMonitorTest, EveryFunctionCodeReadsItsTable) {
  server_.setRegister(Table::HoldingRegisters, 0, 1);
  server_.setRegister(Table::HoldingRegisters, 1, 7);
  server_.setRegister(Table::HoldingRegisters, 2, 2);
  server_.setRegister(Table::HoldingRegisters, 3, 7);
  server_.setRegister(Table::InputRegisters, 4, 1);
  server_.setRegister(Table::InputRegisters, 5, 9);
  server_.setBit(Table::Coils, 6, true);
  server_.setBit(Table::Coils, 7, true);
  server_.setBit(Table::InputBits, 8, true);
  // The monitor with function code 5 points at the holding registers that
  // hold 1 and 7: it must read nothing.
  start(SceneBuilder()
            .binMonitor("codes-5", monitorOn(server_.port(), 5, binJson({{"x5", "A", 0, 1}})))
            .binMonitor("codes-3", monitorOn(server_.port(), 3, binJson({{"r1", "A", 0, 1}, {"r2", "A", 2, 3}})))
            .binMonitor("codes-4", monitorOn(server_.port(), 4, binJson({{"i1", "A", 4, 5}})))
            .binMonitor("codes-1", monitorOn(server_.port(), 1, binJson({{"c1", "A", 6, 7}})))
            .binMonitor("codes-2", monitorOn(server_.port(), 2, binJson({{"d1", "A", 8, 9}}))));

  const struct {
    const char* id;
    bool filled;
    int holder;
  } cases[] = {{"r1", true, 7}, {"r2", false, 7}, {"i1", true, 9}, {"c1", true, 1}, {"d1", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json expected{{"filled", c.filled}, {"holder", c.holder}, {"id", c.id}};
    EXPECT_TRUE(waitUntil([&] { return bin(c.id) == expected; })) << bin(c.id);
  }
  // One more whole pass (ten reads) after the last bin was seen: code 5
  // still has read nothing.
  const size_t seen = server_.requestCount();
  ASSERT_TRUE(waitUntil([&] { return server_.requestCount() >= seen + 10; }));
  EXPECT_EQ(bin("x5"), (json{{"filled", false}, {"holder", 0}, {"id", "x5"}}));
  for (const auto& request : server_.requests()) EXPECT_NE(request.function(), 5);
}

TEST_F(BinMonitorTest, InquiryForms) {
  start(SceneBuilder().binMonitor(
      "monitor-1", monitorOn(server_.port(), 3, binJson({{"b1", "A", 0, 1}, {"b2", "A", 2, 3}, {"b3", "B", 4, 5}}))));
  const std::string b1 = R"({"filled":false,"holder":0,"id":"b1"})";
  const std::string b2 = R"({"filled":false,"holder":0,"id":"b2"})";
  const std::string b3 = R"({"filled":false,"holder":0,"id":"b3"})";

  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      {kAll, "[" + b1 + "," + b2 + "," + b3 + "]"},
      {R"({"is_all":false,"is_group":true,"id":"A"})", R"({"bin":[)" + b1 + "," + b2 + R"(],"group":"A"})"},
      // An area without bins answers every bin.
      {R"({"is_all":false,"is_group":true,"id":"Z"})", R"({"bin":[)" + b1 + "," + b2 + "," + b3 + R"(],"group":"Z"})"},
      {R"({"is_all":false,"is_group":false,"id":"b3"})", b3},
      {R"({"is_all":false,"is_group":false,"id":"nope"})", "null"},
      // A missing flag is neither true nor false.
      {R"({"is_group":true,"id":"A"})", ""},
      {R"({"is_all":1})", ""},
      {"not json", ""},
      {"[1,2]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(inquire(c.request), c.answer);
  }
  EXPECT_EQ(log_.containing("binInquire json error").size(), 4u);
}

TEST_F(BinMonitorTest, NamesAreValuesNotStatementText) {
  const std::string injection = "x'); DROP TABLE binonmonitor;--";
  const std::string longName(300, 'n');
  const std::string quotedArea = "it's \"here\"";
  server_.setRegister(Table::HoldingRegisters, 0, 1);
  server_.setRegister(Table::HoldingRegisters, 1, 7);
  server_.setRegister(Table::HoldingRegisters, 3, 5);
  start(SceneBuilder().binMonitor(
      "monitor-1", monitorOn(server_.port(), 3, binJson({{injection, quotedArea, 0, 1}, {longName, "A", 2, 3}}))));

  const auto table = rows();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(std::get<0>(table[0]), json(injection).dump());
  EXPECT_EQ(std::get<5>(table[0]), json(quotedArea).dump());
  EXPECT_EQ(std::get<0>(table[1]), json(longName).dump());

  // The worker's updates find the rows by these names too.
  EXPECT_TRUE(waitUntil([&] { return bin(injection) == json{{"filled", true}, {"holder", 7}, {"id", injection}}; }))
      << bin(injection);
  EXPECT_TRUE(waitUntil([&] { return bin(longName) == json{{"filled", false}, {"holder", 5}, {"id", longName}}; }));
  const json area = json::parse(inquire(json{{"is_all", false}, {"is_group", true}, {"id", quotedArea}}.dump()));
  ASSERT_EQ(area["bin"].size(), 1u);
  EXPECT_EQ(area["bin"][0]["id"], injection);
  EXPECT_EQ(area["group"], R"(it's \here\)");  // the id's JSON text without its double quotes
}

TEST_F(BinMonitorTest, UnusableConfigurationIsLoggedAndSkipped) {
  start(SceneBuilder()
            .binMonitor("broken", monitorOn(server_.port(), 3, "not json"))
            .binMonitor("object", monitorOn(server_.port(), 3, R"({"binname":"o1"})"))
            .binMonitor("mixed", monitorOn(server_.port(), 3,
                                           R"([1,{"binname":"s1","binareaname":"A","binaddress":"0","binholderaddress":1},)"
                                           R"({"binname":"n1","binareaname":"A","binaddress":-1,"binholderaddress":1},)"
                                           R"({"binname":"m1","binareaname":"A","binholderaddress":1},)"
                                           R"({"binname":"ok","binareaname":"A","binaddress":70000,"binholderaddress":1},)"
                                           R"({"binname":"good","binareaname":"A","binaddress":0,"binholderaddress":1}])")));

  EXPECT_EQ(rows(), (std::vector<Row>{{"\"good\"", 0, 0, "goodsId", "ambrel", "\"A\""}}));
  EXPECT_EQ(log_.containing("is not a JSON array").size(), 2u);
  EXPECT_EQ(log_.containing("skipped").size(), 5u);  // the five unusable elements of "mixed"
  EXPECT_EQ(inquire(kAll), R"([{"filled":false,"holder":0,"id":"good"}])");
}

TEST_F(BinMonitorTest, UnopenableDatabaseAnswersNull) {
  // resources/db is a file: the database cannot be created.
  std::filesystem::create_directories(userData_.path() + "/resources");
  { std::ofstream(userData_.path() + "/resources/db") << "not a folder"; }
  start(SceneBuilder().binMonitor("monitor-1", monitorOn(server_.port(), 1, VyrBinmonitor::kDefaultBinJson)));

  EXPECT_FALSE(log_.containing("Can't open database: ").empty());
  EXPECT_EQ(inquire(kAll), "null");
  EXPECT_EQ(inquire(R"({"is_all":false,"is_group":false,"id":"bin-01"})"), "null");
}

// The worker polls and inquiries run while the scene changes back and
// forth: every answer is one whole scene's bins, the last scene wins, and
// the dispatcher storage's own bin table in the same file keeps its rows.
TEST_F(BinMonitorTest, SceneChangesDuringPollingAndInquiriesAreClean) {
  server_.setRegister(Table::HoldingRegisters, 0, 1);
  const SceneBuilder first = SceneBuilder().binMonitor(
      "monitor-1", monitorOn(server_.port(), 3, binJson({{"a1", "A", 0, 1}, {"a2", "A", 2, 3}})));
  const SceneBuilder second =
      SceneBuilder()
          .binMonitor("monitor-2", monitorOn(server_.port(), 3, binJson({{"c1", "C", 0, 1}})))
          .binMonitor("monitor-3", monitorOn(server_.port(), 4, binJson({{"c2", "C", 4, 5}})));
  start(first);
  const std::string path = monitor_->dbPath();
  qlm::utils::db::BinDO stored;
  stored.binname = "storage-bin";
  stored.binstatus = 3;
  stored.binarea = "S";
  qlm::utils::db::BinMonitorStorage::openAt(path)->saveBinMonitorDO(stored);

  const std::set<std::set<std::string>> scenes{{"a1", "a2"}, {"c1", "c2"}};
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::vector<std::string> odd;  // answers that are not one whole scene (inquirer thread only)
  std::thread inquirer([&] {
    while (!done) {
      const json answer = json::parse(inquire(kAll), nullptr, false);
      std::set<std::string> ids;
      if (answer.is_array()) {
        for (const json& b : answer) ids.insert(b["id"].get<std::string>());
      }
      if (!scenes.count(ids)) odd.push_back(answer.dump());
      ++answers;
    }
  });
  for (int i = 0; i < 5; ++i) {  // ends on the second scene
    const size_t polled = server_.requestCount();
    // Each scene is set while the worker is between or inside its reads.
    ASSERT_TRUE(waitUntil([&] { return server_.requestCount() > polled; }));
    apply(i % 2 ? first : second);
  }
  ASSERT_TRUE(waitUntil([&] { return bin("c1")["filled"] == true; }));
  done = true;
  inquirer.join();

  EXPECT_GT(answers.load(), 0);
  EXPECT_TRUE(odd.empty()) << odd.front();
  EXPECT_EQ(json::parse(inquire(kAll)).size(), 2u);
  const auto storageRows = qlm::utils::db::BinMonitorStorage::openAt(path)->getAllBins();
  ASSERT_EQ(storageRows.size(), 1u);
  EXPECT_EQ(storageRows[0].binname, "storage-bin");
  EXPECT_EQ(storageRows[0].binstatus, 3);

  // A scene without monitors empties the table; the worker then sleeps.
  apply(SceneBuilder());
  EXPECT_EQ(inquire(kAll), "null");
  EXPECT_TRUE(rows().empty());
}

}  // namespace
