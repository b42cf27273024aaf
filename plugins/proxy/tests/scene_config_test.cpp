// The device proxy's configuration load on scenes set into the real scene
// store and robot models in the real model store: what each kind of scene
// object becomes, which records bind to which device, which bin rows the
// real bin table holds afterwards, and that one unreadable object costs
// only itself.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/proxy_test_support.h"
#include "support/storage_fixture.h"
#include "utils/error_codes.h"

namespace {

using device_test::flagProperty;
using device_test::SceneBuilder;
using device_test::textProperty;
using nlohmann::json;
using proxy_test::binEntry;
using proxy_test::binMonitorProperties;
using proxy_test::binRow;
using proxy_test::item;
using proxy_test::ModelDevice;
using proxy_test::ProxyUnderTest;
using proxy_test::type;
using proxy_test::value;
using qlm::utils::db::BinDO;
using qlm_test::LogCapture;

// Model of every row that gives none of its own. The checks find dev-a at p._devices[0] and dev-b
// at p._devices[1], so the order here matters. It must also stay above kCases: both are built at
// start-up in the order they are written, and the rows copy this list.
const std::vector<ModelDevice> kTwoDevices = {{"dev-a", 1502}, {"dev-b", 1503}};

// One row of the table: scene fills an empty builder, the test loads the result, and check judges
// the proxy's records and the log lines of that load. The model comes last so that a row can leave
// it out.
struct SceneCase {
  const char* name;
  std::function<void(SceneBuilder&)> scene;
  // The proxy is not const because a check may load a further scene into it.
  std::function<void(ProxyUnderTest&, const LogCapture&)> check;
  std::vector<ModelDevice> model = kTwoDevices;
};

// The error lines of failed scene objects.
std::vector<std::string> loadErrors(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& m : log.messages(boost::log::trivial::error)) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test;
    // error lines from elsewhere are left out.
    if (m.rfind("[loadConfig][", 0) == 0) out.push_back(m);
  }
  return out;
}

// Counts lines of any severity whose whole text equals the message. A longer line that merely
// contains it does not count.
size_t count(const LogCapture& log, const std::string& message) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.message == message ? 1 : 0;
  return n;
}

// The row a load should leave for a bin. Just the name and area differ between bins; the rest is
// the fixed content expected while no device has been read. The reload test, whose device is
// connected, waits for connection_status 0 instead of this 1.
BinDO storedRow(const std::string& name, const std::string& area) {
  BinDO row;
  row.binname = name;
  row.goodsid = "goodsId";
  row.content = "ambrel";
  row.binarea = area;
  row.connection_status = 1;
  return row;
}

// Reads the row back from the process-wide table, not from the proxy's records. The ASSERT keeps
// an absent row from being dereferenced, but it leaves just this helper, so the calling check goes
// on.
void expectRow(const std::string& name, const std::string& area) {
  const auto row = binRow(name);
  ASSERT_TRUE(row) << name;
  EXPECT_TRUE(storekeep_test::same(*row, storedRow(name, area))) << name;
}

// Text the editor may store for a register: wrapped in double quotes with
// every inner quote escaped.
std::string escaped(const std::string& plain) {
  // For example {"a":1} becomes "{\"a\":1}" with the outer quotes part of the text. Backslashes
  // are not escaped, so the input must hold none, as is true of the compact register objects used
  // here.
  std::string out = "\"";
  for (char c : plain) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Calls loadConfig directly, so the load has finished when this returns. If the scene is refused
// the load is skipped, yet the caller continues, because the ASSERT ends this function alone.
void load(ProxyUnderTest& proxy, const SceneBuilder& scene) {
  std::string error;
  ASSERT_TRUE(scene.apply(error)) << error;
  proxy.loadConfig();
}

// Each row runs as a test of its own, but the bin table is shared by the process, so a check on
// its total size also requires that rows of earlier cases are gone.
const SceneCase kCases[] = {
    {"EmptySceneLoadsNothing", [](SceneBuilder&) {},
     [](ProxyUnderTest& p, const LogCapture& log) {
       EXPECT_EQ(count(log, "binMonitorSize = 0 doorSize = 0 liftSize = 0 terminalSize = 0 binAreaSize = 0"), 1u);
       EXPECT_TRUE(qlm::utils::db::binStorage().getAllBins().empty());
       EXPECT_TRUE(p._doorBindings.empty() && p._binMonitorBindings.empty());
       // Devices come from the robot model, not the scene, so both exist although no record uses
       // them.
       EXPECT_EQ(p._devices.size(), 2u);
     }},

    {"EscapedRegisterTextsReadLikePlainOnes",
     [](SceneBuilder& s) {
       s.door("plain", proxy_test::modbusDoor("dev-a"));
       // The same numbers as in modbusDoor, so both doors must end up with equal registers.
       const std::string open = json{{"address", 16}, {"addressType", 5}, {"value", 1}}.dump();
       const std::string close = json{{"address", 16}, {"addressType", 5}, {"value", 0}}.dump();
       const std::string status = json{{"address", 0}, {"addressType", 1}, {"value", 1}}.dump();
       s.door("escaped", {type({{"proxy",
                                 {{"proxyName", value("dev-a")},
                                  {"open", value(escaped(open))},
                                  {"close", value(escaped(close))},
                                  {"status", value(escaped(status))}}}})});
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.doors.size(), 2u);
       for (const door& d : p.doors) {
         SCOPED_TRACE(d.name);
         // Function code, address and value for open, close and status in turn. The addressType of
         // the scene text becomes the function code: address 16 with type 5 and value 1 reads as
         // 5, 16, 1.
         EXPECT_EQ(std::vector<uint32_t>({d.openFuncode, d.openAddress, d.openValue, d.closeFuncode, d.closeAddress,
                                          d.closeValue, d.statusFuncode, d.statusAddress, d.statusValue}),
                   std::vector<uint32_t>({5, 16, 1, 5, 16, 0, 1, 0, 1}));
         EXPECT_EQ(ProxyUnderTest::boundTo(p._doorBindings, d), p._devices[0].get());
       }
       EXPECT_EQ(p.doors[1].index, 1u);
       // Once for each door, so the escaped text was also logged as plain numbers.
       EXPECT_EQ(count(log, "openFuncode = 5 openAddress = 16 openValue = 1"), 2u);
       EXPECT_TRUE(loadErrors(log).empty());
     }},

    {"DoorGroupsTakeOnlyCompleteRegisters",
     [](SceneBuilder& s) {
       s.door("simulated", {type({{"simulate", nullptr}})});
       // Without the status register nothing of the group is taken: the open code stays 0 and the
       // proxy name empty, so the door remains unbound.
       s.door("no-status", {type({{"proxy", {{"proxyName", value("dev-a")}, {"open", item(16, 5, 1)},
                                             {"close", item(16, 5, 0)}}}})});
       // Here the status register is present but has no value. That costs the status alone; open,
       // close and the proxy name are kept, and the door is bound to dev-b.
       s.door("status-without-value",
              {type({{"proxy", {{"proxyName", value("dev-b")}, {"open", item(17, 5, 1)}, {"close", item(18, 5, 0)},
                                {"status", item(3, 1)}}}})});
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.doors.size(), 3u);
       EXPECT_EQ(count(log, "key != proxy"), 1u);
       EXPECT_EQ(p.doors[0].name, "simulated");
       EXPECT_TRUE(p.doors[0].proxyName.empty());
       EXPECT_EQ(p.doors[1].openFuncode, 0u);
       EXPECT_TRUE(p.doors[1].proxyName.empty());
       EXPECT_EQ(p.doors[2].openAddress, 17u);
       EXPECT_EQ(p.doors[2].closeAddress, 18u);
       EXPECT_EQ(p.doors[2].statusFuncode, 0u);
       EXPECT_EQ(p.doors[2].proxyName, "dev-b");
       EXPECT_EQ(p._doorBindings.size(), 1u);
       EXPECT_EQ(ProxyUnderTest::boundTo(p._doorBindings, p.doors[2]), p._devices[1].get());
     }},

    {"ProxyGroupOfALiftWinsOverVerIr",
     [](SceneBuilder& s) {
       // The JSON library sorts object keys, so "proxy" precedes "verIr" in the stored text
       // whatever the order here. A load that let the later group win would give dev-b instead of
       // dev-a.
       s.lift("both", {type({{"verIr", {{"proxyName", value("dev-b")}}}, {"proxy", proxy_test::modbusLiftGroup("dev-a")}}),
                       flagProperty("door", true)});
       s.lift("controller", {type({{"verIr", {{"proxyName", value("dev-b")}}}})});
     },
     [](ProxyUnderTest& p, const LogCapture&) {
       ASSERT_EQ(p.lifts.size(), 2u);
       const lift& both = p.lifts[0];
       EXPECT_TRUE(both.isModbus);
       EXPECT_TRUE(both._isDoor);
       EXPECT_EQ(both.proxyName, "dev-a");
       // Current and target floor share address 0 and are told apart by their types, 4 and 16.
       EXPECT_EQ(std::vector<uint32_t>({both.currFloorAddress, both.currFloorAddressType, both.statusAddress,
                                        both.doorStatusAddress, both.urgentStatusAddress, both.targetFloorAddress,
                                        both.targetFloorAddressType}),
                 std::vector<uint32_t>({0, 4, 2, 4, 6, 0, 16}));
       EXPECT_FALSE(p.lifts[1].isModbus);
       EXPECT_EQ(ProxyUnderTest::boundTo(p._liftBindings, p.lifts[1]), p._devices[1].get());
     }},

    {"AnUnreadableLiftCostsOnlyItself",
     [](SceneBuilder& s) {
       // The name dev-a is still in this group, yet the record must end with an empty proxyName: a
       // group that fails leaves nothing half set.
       json broken = proxy_test::modbusLiftGroup("dev-a");
       broken.erase("liftStatus");
       s.lift("broken", {type({{"proxy", broken}})});
       // F1 is valid and F2 is a number, not a text. The whole table is dropped, so F1 must not
       // survive alone.
       s.lift("mixed-table", {textProperty("areaFloorTable", R"({"F1":"1","F2":2})")});
       s.lift("good", {type({{"proxy", proxy_test::modbusLiftGroup("dev-a")}}),
                       textProperty("areaFloorTable", R"({"F1":"1","F2":"2"})")});
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.lifts.size(), 3u);
       EXPECT_EQ(loadErrors(log), std::vector<std::string>({"[loadConfig][liftStatus is missing]",
                                                             "[loadConfig][areaFloorTable F2 is not a text: 2]"}));
       EXPECT_EQ(p.lifts[0].name, "broken");
       EXPECT_FALSE(p.lifts[0].isModbus);
       EXPECT_TRUE(p.lifts[0].proxyName.empty());
       // Failed lifts keep their place, so indexes still follow the scene's order.
       EXPECT_EQ(p.lifts[1].index, 1u);
       EXPECT_TRUE(p.lifts[1].areaFloorTable.empty());
       EXPECT_EQ(p.lifts[2].areaFloorTable, (std::map<std::string, std::string>{{"F1", "1"}, {"F2", "2"}}));
       ASSERT_EQ(p._liftBindings.size(), 1u);
       // Bindings are keyed by the record's address, so the key must be the element inside the
       // list, not an equal copy.
       EXPECT_EQ(p._liftBindings.begin()->first, &p.lifts[2]);
     }},

    {"BinsAreStoredWithLow16BitAddresses",
     [](SceneBuilder& s) {
       // 65537 is 65536 + 1 and 65538 is 65536 + 2, so the low 16 bits are 1 and 2. The second bin
       // is already in range and stays at 2 and 3.
       s.binMonitor("rack", binMonitorProperties("dev-a", 1, json::array({binEntry("A-01", "AreaA", 65537, 65538),
                                                                binEntry("A-02", "AreaA", 2, 3)})));
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.binMonitors.size(), 1u);
       const binMonitor& m = p.binMonitors[0];
       EXPECT_EQ(m.funCode, 1u);
       EXPECT_EQ(m.binCount, 2u);
       EXPECT_EQ(m.bins[0].binAddress, 1u);
       EXPECT_EQ(m.bins[0].binHolderAddress, 2u);
       EXPECT_EQ(count(log, "binName = A-01 areaName = AreaA binAddress = 1 binHolderAddress = 2"), 1u);
       expectRow("A-01", "AreaA");
       expectRow("A-02", "AreaA");
       EXPECT_EQ(ProxyUnderTest::boundTo(p._binMonitorBindings, m), p._devices[0].get());
     }},

    {"ABinListedTwiceKeepsTheLaterRow",
     [](SceneBuilder& s) {
       s.binMonitor("first", binMonitorProperties("dev-a", 1, json::array({binEntry("B-1", "Early", 0, 1)})));
       s.binMonitor("second", binMonitorProperties("dev-b", 3, json::array({binEntry("B-1", "Late", 4, 5)})));
     },
     [](ProxyUnderTest&, const LogCapture&) {
       // One name is one row, even when two monitors on different devices list it; the later
       // monitor's area replaces the earlier one.
       EXPECT_EQ(qlm::utils::db::binStorage().getAllBins().size(), 1u);
       expectRow("B-1", "Late");
     }},

    {"ABadBinJsonKeepsTheOtherMonitorsRows",
     [](SceneBuilder& s) {
       // Three ways to fail: text that does not parse, then valid JSON that is an object or a
       // string where an array is needed. The empty array is valid and gives a monitor with no
       // bins.
       s.binMonitor("bad", {textProperty("proxyName", "dev-a"), textProperty("binJson", "[{")});
       s.binMonitor("object", {textProperty("proxyName", "dev-a"), textProperty("binJson", R"({"a":1})")});
       s.binMonitor("text", {textProperty("proxyName", "dev-a"), textProperty("binJson", R"("bins")")});
       s.binMonitor("empty", {textProperty("proxyName", "dev-a"), textProperty("binJson", "[]")});
       s.binMonitor("good", binMonitorProperties("dev-b", 3, json::array({binEntry("G-1", "AreaG", 0, 1)})));
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.binMonitors.size(), 5u);
       EXPECT_EQ(loadErrors(log).size(), 3u);
       for (size_t i = 0; i < 3; ++i) {
         EXPECT_TRUE(p.binMonitors[i].bins.empty());
         EXPECT_EQ(p.binMonitors[i].index, i);
         // A monitor whose bins failed stays unbound although its proxyName names an existing
         // device.
         EXPECT_EQ(ProxyUnderTest::boundTo(p._binMonitorBindings, p.binMonitors[i]), nullptr);
       }
       EXPECT_EQ(p.binMonitors[0].name, "bad");
       EXPECT_EQ(p.binMonitors[3].binCount, 0u);
       EXPECT_EQ(p._binMonitorBindings.size(), 2u);  // "empty" and "good"
       EXPECT_EQ(qlm::utils::db::binStorage().getAllBins().size(), 1u);
       expectRow("G-1", "AreaG");
     }},

    {"ProxyNamesBindExactlyToTheFirstDeviceOfTheName",
     [](SceneBuilder& s) {
       s.door("upper", proxy_test::modbusDoor("DEV-A"));
       s.door("lower", proxy_test::modbusDoor("dev-a"));
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p._devices.size(), 3u);
       EXPECT_EQ(ProxyUnderTest::boundTo(p._doorBindings, p.doors[0]), nullptr);
       EXPECT_EQ(ProxyUnderTest::boundTo(p._doorBindings, p.doors[1]), p._devices[0].get());
       // Two lines although one door ends up bound, so this message is no count of bindings.
       EXPECT_EQ(count(log, "device bind door success"), 2u);
     },
     {{"dev-a", 1502}, {"dev-a", 1503}, {"dev-b", 1504}}},

    {"TerminalsOfTheSlaveGroupAreNeverBound",
     [](SceneBuilder& s) {
       // The first register is the one read and the second the one written: address 2 with type 3,
       // and address 3 with type 6. Both terminals share them, so the groups differ only in how
       // they name their device.
       const json registers = {{"registerOne", item(2, 3)}, {"registerTwo", item(3, 6)}};
       json slave = registers;
       slave["port"] = value(503);
       slave["registerMax"] = value(1000);
       json proxy = registers;
       proxy["proxyName"] = value("dev-b");
       s.terminal("slave", {type({{"slave", slave}}), flagProperty("isConfigParameter", true)});
       // The extra property "colour" does not keep this terminal from being loaded and bound.
       s.terminal("proxied", {type({{"proxy", proxy}}), textProperty("colour", "red")});
     },
     [](ProxyUnderTest& p, const LogCapture& log) {
       ASSERT_EQ(p.terminalList.size(), 2u);
       const terminals& slave = p.terminalList[0];
       EXPECT_EQ(std::vector<uint16_t>({slave.readAddressType, slave.readAddress, slave.writeAddressType,
                                        slave.writeAddress}),
                 std::vector<uint16_t>({3, 2, 6, 3}));
       EXPECT_TRUE(slave.proxyName.empty());
       EXPECT_EQ(count(log, "terminals port = 503 terminals registerMax = 1000"), 1u);
       EXPECT_EQ(count(log, "load terminals config error"), 1u);
       EXPECT_TRUE(p._isConfigParameter);
       // The slave group carries a port but no proxy name, so there is nothing to match with a
       // device.
       ASSERT_EQ(p._terminalBindings.size(), 1u);
       EXPECT_EQ(p._terminalBindings.begin()->first, &p.terminalList[1]);

       // A later scene without the flag keeps it.
       SceneBuilder next;
       next.terminal("plain");
       load(p, next);
       EXPECT_TRUE(p._isConfigParameter);
     }},
};

class SceneConfig : public ::testing::TestWithParam<SceneCase> {
 protected:
  // The folder must be set before anything touches the bin table, which is opened below it on
  // first use. The error codes are process-wide too, so they are reset to keep one case's codes
  // out of the next.
  void SetUp() override {
    proxy_test::userDataDir();
    qlm::ErrorCodes::Instance()->reset();
  }
};

// The model is set before the load that turns it into devices. The log capture is made after the
// proxy, right before the load, because the checks count exact numbers of lines.
TEST_P(SceneConfig, Loads) {
  const SceneCase& c = GetParam();
  std::string error;
  ASSERT_TRUE(proxy_test::setProxyModel(c.model, error)) << error;
  SceneBuilder scene;
  c.scene(scene);
  ProxyUnderTest proxy;
  LogCapture log;
  load(proxy, scene);
  // Must precede the row's check, since a check that loads a second scene adds to the same log.
  EXPECT_EQ(count(log, "VyrProxy::loadconfig"), 1u);
  c.check(proxy, log);
}

// The row's name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SceneConfig, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

}  // namespace
