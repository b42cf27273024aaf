// The parameter database, the parameter sets and the server's registry, on
// a real robot.param in a temporary folder.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/param.h"
#include "core/params.h"
#include "core/params_server.h"
#include "support/log_capture.h"
#include "support/core_test_support.h"
#include "support/params_fixture.h"
#include "support/temp_dir.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"

namespace {

using qlm::MutableParam;
using qlm::Param;
using qlm::Params;
using qlm::ParamsServer;

// Exercises the parameter store from both ends: calls go through parameter sets and the server,
// and results are checked in memory and in the database file. A parameter normally gets its row
// through findParam() and is then attached to its set with init(). After that setValue() changes
// memory, save() writes the set out, and saveValue() does both for one key. The later tests cover
// concurrent saves, number precision, the moment at which failure notices are raised, and a store
// that has been closed.
class ParamsStoreTest : public core_test::ParamsFixture {
 protected:
  // A second, independent connection to the file, as another reader sees it.
  std::string cell(const std::string& sql) {
    SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, sql);
    // The marker tells a missing row from a row whose value is an empty string.
    return q.executeStep() ? q.getColumn(0).getString() : std::string("<no row>");
  }
  // The name and key are pasted into the SQL as they stand, so this helper suits names without
  // quotes. The test with quoted names runs its own query.
  std::string valueOf(const std::string& table, const std::string& key) {
    return cell("SELECT Value FROM \"" + table + "\" WHERE Key = '" + key + "'");
  }

  // Loads an int parameter the way the plug-in side does.
  static void loadInt(Params& set, MutableParam<int>& p, const std::string& key, int def, int min, int max,
                      const std::string& group = "Chassis") {
    // findParam() comes first because it creates the missing row with the default. Without that
    // row there would be nothing in the table for later checks to read.
    int v = 0;
    if (!set.findParam<int>(key, v, def, true)) v = def;
    std::string error;
    // An ASSERT in a helper leaves just the helper. The calling test goes on, with the failure
    // recorded.
    ASSERT_TRUE(p.init(key, v, &set, def, min, max, group, "speed", false, error)) << error;
  }
};

TEST(ParamsServerTest, OpensInWalModeAndClosesOnce) {
  qlm_test::TempDir dir;
  ParamsServer* server = ParamsServer::Instance();
  // Nothing is open at this point, so closing reports false. This relies on earlier tests leaving
  // the shared server closed.
  EXPECT_FALSE(server->closeDB());
  ASSERT_TRUE(server->init(dir.path(), "robot.param"));
  {
    // WAL mode is recorded in the database file itself, so an independent connection can read it
    // back.
    SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READONLY);
    SQLite::Statement q(db, "PRAGMA journal_mode");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "wal");
  }
  // A second init closes the first connection and opens the new file.
  qlm_test::TempDir other;
  ASSERT_TRUE(server->init(other.path(), "robot.param"));
  EXPECT_EQ(server->DB()->getFilename(), other.file("robot.param"));
  EXPECT_TRUE(server->closeDB());
  // The first close drops the connection, so a repeated close reports false and DB() gives null.
  EXPECT_FALSE(server->closeDB());
  EXPECT_EQ(server->DB(), nullptr);
}

TEST(ParamsServerTest, MissingDirectoryIsRefusedWithItsPath) {
  qlm_test::LogCapture log;
  qlm_test::TempDir dir;
  const std::string missing = dir.file("nowhere");
  // init() does not create a missing directory. It fails, logs the path and leaves no connection
  // behind.
  EXPECT_FALSE(ParamsServer::Instance()->init(missing, "robot.param"));
  EXPECT_EQ(ParamsServer::Instance()->DB(), nullptr);
  EXPECT_NE(log.text().find("error|Quelmar|qlm::ParamsServer::init|[Text][Open paramserver database error: path " +
                            missing + " not exists]"),
            std::string::npos)
      << log.text();
}

TEST(ParamsServerTest, OpenUsesTheUserDataDirectory) {
  qlm_test::TempDir dir;
  auto* fs = qlm::utils::filesystem::FileSystem::instance();
  // The file system object is shared by the whole process, so the old directory is put back at the
  // end. The checks in between are EXPECTs, which do not leave the test early and skip that step.
  const std::string before = fs->qlmUserDataDir();
  fs->setUserDataDir(dir.path());
  std::string error;
  EXPECT_TRUE(ParamsServer::Instance()->open(error)) << error;
  // The temporary directory starts out without these folders, so open() has to create them, unlike
  // init().
  EXPECT_TRUE(qlm::utils::filesystem::pathExists(dir.path() + "/resources/params/robot.param"));
  ParamsServer::Instance()->close();
  EXPECT_FALSE(ParamsServer::Instance()->isOpen());
  fs->setUserDataDir(before);
}

TEST_F(ParamsStoreTest, TableSchemaIsThePaddedForm) {
  Params set("Mover");
  const std::string pad(48, ' ');
  // SQLite keeps the text of a CREATE TABLE statement, spaces included, so this comparison covers
  // the exact padding of 48 spaces before each column.
  EXPECT_EQ(cell("SELECT sql FROM sqlite_master WHERE type='table' AND name='Mover'"),
            "CREATE TABLE \"Mover\" (" + pad + "Key          TEXT    NOT NULL UNIQUE," + pad +
                "Type         TEXT    NOT NULL," + pad + "Value        TEXT    NOT NULL," + pad +
                "Mutable      BOOLEAN NOT NULL)");
  // An existing table is used as it is; a second init keeps the first name.
  exec("INSERT INTO Mover VALUES ('Speed', 'int', '250', 1)");
  Params again("Mover");
  EXPECT_TRUE(again.init("Other"));
  EXPECT_EQ(again.pluginName(), "Mover");
  EXPECT_EQ(valueOf("Mover", "Speed"), "250");
}

TEST_F(ParamsStoreTest, UnboundSetRefusesEveryOperation) {
  Params set;
  std::string error;
  nlohmann::json out;
  EXPECT_FALSE(set.getJson("", out, error));
  EXPECT_EQ(error, "uninitialized");
  error.clear();
  EXPECT_FALSE(set.save(error));
  EXPECT_EQ(error, "uninitialized");
  error.clear();
  EXPECT_FALSE(set.reload(error));
  EXPECT_EQ(error, "uninitialized");
  error.clear();
  EXPECT_FALSE(set.setValue("Speed", 1, error));
  EXPECT_EQ(error, "uninitialized");
  // saveValue() words this failure differently from the other calls, so the two texts are not
  // interchangeable.
  EXPECT_FALSE(set.saveValue("Speed", 1, false, error));
  EXPECT_EQ(error, "params hasn't been initialized already");
  MutableParam<int> p;
  // An unbound set cannot take a parameter, and init() reports that with the same text and notice
  // as a duplicate key.
  EXPECT_FALSE(p.init("Speed", 100, &set, 100, 10, 1000, "g", "d", false, error));
  EXPECT_EQ(error, "redefinition detected");
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57001));
}

TEST_F(ParamsStoreTest, GetJsonListsMutableParametersInTheSetsShape) {
  Params set("Mover");
  MutableParam<int> speed;
  loadInt(set, speed, "Speed", 100, 10, 1000);
  Param<bool> fixed;
  std::string error;
  // A read-only parameter is registered like the others but is left out of the JSON.
  ASSERT_TRUE(fixed.init("Fixed", true, &set, true, "g", "d", false, error));

  nlohmann::json out;
  ASSERT_TRUE(set.getJson("Speed", out, error));
  const auto expected = nlohmann::json::parse(R"({"Mover":{"Speed":{
      "desc":"speed","value":100,"defaultValue":100,"minValue":10,"maxValue":1000,
      "group":"Chassis","advanced":false,"type":"int32"}}})");
  EXPECT_EQ(out, expected);
  // Equality treats the numbers 100 and 100.0 as the same, so the text is compared as well to
  // catch an integer written as a floating-point number.
  EXPECT_EQ(out.dump(), expected.dump());

  // Read-only and unknown keys leave out alone.
  nlohmann::json untouched;
  // Asking for a key that yields nothing counts as success, so a caller has to look at the output
  // and not just at the result.
  ASSERT_TRUE(set.getJson("Fixed", untouched, error));
  ASSERT_TRUE(set.getJson("Nope", untouched, error));
  EXPECT_TRUE(untouched.is_null());

  // out holding something that is not an object is an error, not a crash.
  nlohmann::json wrong = nlohmann::json::array();
  EXPECT_FALSE(set.getJson("", wrong, error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ParamsStoreTest, SaveEncodesValuesAndClearsChanges) {
  Params set("Codec");
  MutableParam<unsigned int> big;
  MutableParam<bool> flag;
  MutableParam<double> ratio;
  MutableParam<std::string> label;
  MutableParam<unsigned short> port;  // not one of the set's value types
  std::string error;
  ASSERT_TRUE(big.init("Big", 1u, &set, 1u, 0u, 4294967295u, "g", "d", false, error));
  ASSERT_TRUE(flag.init("Flag", false, &set, false, "g", "d", false, error));
  ASSERT_TRUE(ratio.init("Ratio", 0.5, &set, 0.5, 0.0, 1.0, "g", "d", false, error));
  ASSERT_TRUE(label.init("Label", std::string("a"), &set, std::string("a"), "g", "d", false, error));
  unsigned short storedPort = 0;
  // This creates the row for "Port" with 65535, which later shows whether save() touched it.
  set.findParam<unsigned short>("Port", storedPort, 65535, true);
  ASSERT_TRUE(port.init("Port", 65535, &set, 65535, 1, 65535, "g", "d", false, error));

  // The other four parameters were attached without findParam(), so their rows are added by hand.
  // The stored values differ from those set below, so save() has to change each row.
  exec("INSERT INTO Codec VALUES ('Big','unsigned int','0',1),('Flag','bool','0',1),"
       "('Ratio','double','0',1),('Label','std::string','',1)");
  ASSERT_TRUE(set.setValue("Big", 4294967295u, error)) << error;
  ASSERT_TRUE(set.setValue("Flag", true, error));
  ASSERT_TRUE(set.setValue("Ratio", 0.25, error));
  ASSERT_TRUE(set.setValue("Label", std::string("it's \"quoted\""), error));
  EXPECT_TRUE(set.isChanged());
  // Unrecognised type: setValue fails and save leaves its row alone.
  EXPECT_FALSE(set.setValue("Port", 81, error));
  EXPECT_EQ(error, "set this param failed, internal error");

  ASSERT_TRUE(set.save(error)) << error;
  EXPECT_FALSE(set.isChanged());
  // The unsigned maximum is written as the signed number with the same bits, so 4294967295 becomes
  // -1.
  EXPECT_EQ(valueOf("Codec", "Big"), "-1");
  EXPECT_EQ(valueOf("Codec", "Flag"), "1");
  EXPECT_EQ(valueOf("Codec", "Ratio"), "0.25");
  // Single and double quotes arrive unchanged, so the text does not become part of the SQL
  // statement.
  EXPECT_EQ(valueOf("Codec", "Label"), "it's \"quoted\"");
  EXPECT_EQ(valueOf("Codec", "Port"), "65535");

  // The unsigned value reads back unchanged.
  unsigned int back = 0;
  // Reading turns -1 back into 4294967295. The default is 1, so a failed load could not give the
  // same result.
  ASSERT_TRUE(set.findParam<unsigned int>("Big", back, 1u, true));
  EXPECT_EQ(back, 4294967295u);

  nlohmann::json out;
  ASSERT_TRUE(set.getJson("", out, error));
  // "Port" is mutable, but its unsigned short type is not recognised by the set, so the JSON skips
  // it as well.
  EXPECT_FALSE(out["Codec"].contains("Port"));
  EXPECT_EQ(out["Codec"]["Big"]["value"].get<unsigned int>(), 4294967295u);
}

TEST_F(ParamsStoreTest, SetValueAndSaveValueReportTheirFailures) {
  Params set("Mover");
  MutableParam<int> speed;
  MutableParam<double> ratio;
  loadInt(set, speed, "Speed", 100, 10, 1000);
  std::string error;
  double r = 0;
  set.findParam<double>("Ratio", r, 0.5, true);
  ASSERT_TRUE(ratio.init("Ratio", 0.5, &set, 0.5, 0.01, 100.0, "g", "d", false, error));

  struct Case {
    std::string key;
    int value;
    std::string error;
  };
  // The int 1 lies inside the range of "Ratio", but that parameter holds a double, and a
  // mismatched type is refused without conversion. The values 1001 and 9 are one step outside 10
  // to 1000.
  const std::vector<Case> cases = {
      {"Ratio", 1, "set this param failed, internal error"},
      {"Nope", 1, "not found this param"},
      {"Speed", 1001, "value 1001 is larger than max value: 1000"},
      {"Speed", 9, "value 9 is smaller than min value: 10"},
  };
  for (const auto& c : cases) {
    // Clearing the text keeps the message of an earlier case from passing for this one.
    error.clear();
    EXPECT_FALSE(set.setValue(c.key, c.value, error)) << c.key;
    EXPECT_EQ(error, c.error) << c.key;
  }
  EXPECT_FALSE(set.setValue("Ratio", 200.0, error));
  EXPECT_EQ(error, "value 200.000000 is larger than max value: 100.000000");
  EXPECT_FALSE(set.setValue("Ratio", std::nan(""), error));
  EXPECT_EQ(error, "value nan is not a number");
  // The refused 200.0 and NaN left the earlier value in place.
  EXPECT_DOUBLE_EQ(ratio.get(), 0.5);

  // The range check comes before any change, so neither the value in memory nor the row moves away
  // from 100.
  EXPECT_FALSE(set.saveValue("Speed", 5000, false, error));
  EXPECT_EQ(error, "Save param Mover: Speed aborted, value 5000 is larger than max value: 1000");
  EXPECT_EQ(speed.get(), 100);
  EXPECT_EQ(valueOf("Mover", "Speed"), "100");

  EXPECT_TRUE(set.saveValue("Speed", 700, false, error)) << error;
  EXPECT_EQ(speed.get(), 700);
  EXPECT_EQ(valueOf("Mover", "Speed"), "700");
}

TEST_F(ParamsStoreTest, ReloadRestoresTheRecordedDefault) {
  Params set("Mover");
  MutableParam<int> speed;
  loadInt(set, speed, "Speed", 100, 10, 1000);
  std::string error;
  ASSERT_TRUE(set.saveValue("Speed", 500, false, error));
  EXPECT_EQ(valueOf("Mover", "Speed"), "500");
  (void)speed.get();

  // The set treats an unknown key as success and changes nothing. The server reports the same
  // request as a failure, as the registry test shows.
  EXPECT_TRUE(set.reload("Nope", error));
  EXPECT_EQ(speed.peek(), 500);

  // Reloading does not read the row back. It puts the default 100 into memory and writes it over
  // the stored 500.
  EXPECT_TRUE(set.reload("Speed", error));
  EXPECT_EQ(valueOf("Mover", "Speed"), "100");
  // The earlier get() cleared the mark left by saveValue(), so this mark comes from the reload.
  EXPECT_TRUE(speed.isChanged());
  EXPECT_EQ(speed.get(), 100);

  // All parameters, through the server by plug-in name.
  ASSERT_TRUE(ParamsServer::Instance()->insert(&set));
  ASSERT_TRUE(set.saveValue("Speed", 600, false, error));
  EXPECT_TRUE(ParamsServer::Instance()->reload("Mover", error));
  EXPECT_EQ(speed.get(), 100);
  EXPECT_EQ(valueOf("Mover", "Speed"), "100");
}

TEST_F(ParamsStoreTest, RegistryFindsSetsByPluginName) {
  ParamsServer* server = ParamsServer::Instance();
  Params a("Alpha");
  Params b("Beta");
  MutableParam<int> pa;
  MutableParam<int> pb;
  loadInt(a, pa, "Speed", 100, 10, 1000);
  loadInt(b, pb, "Speed", 200, 10, 1000);

  EXPECT_TRUE(server->insert(&a));
  // A name that is taken is refused, even for a different set, and the first entry stays.
  EXPECT_FALSE(server->insert("Alpha", &b));
  EXPECT_EQ(server->find("Alpha"), &a);
  // update() does not add a name that is missing. The size of 1 confirms that neither refused call
  // changed the registry.
  EXPECT_FALSE(server->update("Gamma", &b));
  EXPECT_EQ(server->size(), 1u);
  EXPECT_TRUE(server->insert(&b));

  std::string error;
  nlohmann::json out;
  // The key is filled in beforehand to show that getJson() leaves an existing entry alone while it
  // adds "Alpha" next to it.
  out["Beta"] = "kept";
  ASSERT_TRUE(server->getJson("", "", out, error));
  EXPECT_EQ(out["Alpha"]["Speed"]["value"], 100);
  EXPECT_EQ(out["Beta"], "kept");

  nlohmann::json none;
  // An unknown plug-in gives success with no output here, while reload() and save() report it as
  // an error.
  ASSERT_TRUE(server->getJson("Gamma", "", none, error));
  EXPECT_TRUE(none.is_null());

  EXPECT_FALSE(server->reload("Gamma", error));
  EXPECT_EQ(error, "not found this param");
  EXPECT_FALSE(server->save("Gamma", error));
  EXPECT_EQ(error, "not found this param");
  // The plug-in exists but the key does not, which gives a different error from an unknown
  // plug-in.
  EXPECT_FALSE(server->reload("Alpha", "Nope", error));
  EXPECT_EQ(error, "reload this param failed, internal error");
  EXPECT_TRUE(server->save("Alpha", error));

  server->empty();
  EXPECT_TRUE(server->reload(error));
}

TEST_F(ParamsStoreTest, NamesAndKeysCannotChangeTheStatement) {
  // A plug-in name with a dash and a quote, and keys with quotes, are data.
  const std::string name = "a-b\"c";
  Params set(name);
  MutableParam<int> quoted;
  MutableParam<int> injected;
  loadInt(set, quoted, "it's", 100, 10, 1000);
  // Pasted into a WHERE clause, this key would match every row, and saving one parameter could
  // then overwrite the other. The expected rows, 300 and 200, show that each key touched just its
  // own row.
  loadInt(set, injected, "x' OR '1'='1", 200, 10, 1000);
  std::string error;
  ASSERT_TRUE(set.saveValue("it's", 300, false, error)) << error;
  ASSERT_TRUE(set.save(error)) << error;

  SQLite::Database db(dir.file("robot.param"), SQLite::OPEN_READONLY);
  // Inside a quoted SQL name a double quote is written twice, so a-b"c becomes "a-b""c".
  SQLite::Statement q(db, "SELECT Key, Value FROM \"a-b\"\"c\" ORDER BY Key");
  std::vector<std::pair<std::string, std::string>> rows;
  while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  const std::vector<std::pair<std::string, std::string>> expected = {{"it's", "300"}, {"x' OR '1'='1", "200"}};
  EXPECT_EQ(rows, expected);
  EXPECT_FALSE(qlm::ErrorCodes::Instance()->noticeExists(57001));
  EXPECT_EQ(log.text().find("error|"), std::string::npos) << log.text();
}

TEST_F(ParamsStoreTest, ConcurrentSavesAndSingleWritesLoseNothing) {
  // Two sets saving over and over while a third thread writes single values
  // of a third set: every save succeeds and the file ends with the last
  // value of everything.
  constexpr int kParams = 40;
  constexpr int kRounds = 60;
  Params a("SetA");
  Params b("SetB");
  Params c("SetC");
  std::vector<std::unique_ptr<MutableParam<int>>> pa, pb;
  for (int i = 0; i < kParams; ++i) {
    pa.push_back(std::make_unique<MutableParam<int>>());
    pb.push_back(std::make_unique<MutableParam<int>>());
    // The range has to cover the highest value written below, which is 2060.
    loadInt(a, *pa.back(), "K" + std::to_string(i), 0, 0, 1000000);
    loadInt(b, *pb.back(), "K" + std::to_string(i), 0, 0, 1000000);
  }
  MutableParam<int> single;
  loadInt(c, single, "Single", 0, 0, 1000000);

  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex errorLock;  // guards firstError
  // The worker threads count their failures and keep the first text, so the main thread can report
  // both after the joins.
  auto note = [&](const std::string& e) {
    failures++;
    std::lock_guard<std::mutex> g(errorLock);
    if (firstError.empty()) firstError = e;
  };
  // Each round changes the 40 parameters in memory and then writes them with one save(). The
  // offsets 1000 and 2000 keep the values of the two sets apart, so a value landing in the wrong
  // table would show.
  auto saver = [&](Params& set, std::vector<std::unique_ptr<MutableParam<int>>>& params, int offset) {
    for (int round = 1; round <= kRounds; ++round) {
      std::string error;
      for (auto& p : params) {
        if (!set.setValue(p->key(), offset + round, error)) note(error);
      }
      if (!set.save(error)) note(error);
    }
  };
  // std::thread copies its arguments, so the set and the list are passed with std::ref to make the
  // thread work on the originals.
  std::thread ta(saver, std::ref(a), std::ref(pa), 1000);
  std::thread tb(saver, std::ref(b), std::ref(pb), 2000);
  std::thread tc([&] {
    // This thread makes 240 separate writes, four for each round of the savers, to mix single
    // writes with whole-set saves.
    for (int i = 1; i <= kRounds * 4; ++i) {
      std::string error;
      if (!c.saveValue("Single", i, false, error)) note(error);
    }
  });
  ta.join();
  tb.join();
  tc.join();

  EXPECT_EQ(failures.load(), 0) << firstError;
  EXPECT_EQ(log.text().find("error|"), std::string::npos) << log.text();
  for (int i = 0; i < kParams; ++i) {
    // The last round leaves 1000 + 60 = 1060 in each row of SetA and 2060 in each row of SetB.
    EXPECT_EQ(valueOf("SetA", "K" + std::to_string(i)), std::to_string(1000 + kRounds));
    EXPECT_EQ(valueOf("SetB", "K" + std::to_string(i)), std::to_string(2000 + kRounds));
  }
  EXPECT_EQ(valueOf("SetC", "Single"), std::to_string(kRounds * 4));
}

// Saves of one key from several threads at once: the value that stays in
// memory is also the one in the table.
TEST_F(ParamsStoreTest, SavesOfOneKeyLeaveMemoryAndTableAgreeing) {
  Params set("Racer");
  MutableParam<int> speed;
  loadInt(set, speed, "Speed", 100, 0, 1000000);
  constexpr int kThreads = 8;
  int disagreements = 0;
  // A race need not show in a single attempt, so the contest is repeated and the mismatches are
  // counted.
  for (int round = 0; round < 100; ++round) {
    // The threads wait on this flag, so their saves start close together and not one after another
    // as the threads are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
      // The value is computed when the lambda is created. Reading t by reference inside the thread
      // would be wrong, since the loop has moved on by then. Round 3 with t = 5 gives 29, and no
      // two threads share a value.
      savers.emplace_back([&, value = round * kThreads + t] {
        while (!go.load()) std::this_thread::yield();
        std::string error;
        EXPECT_TRUE(set.saveValue("Speed", value, false, error)) << error;
      });
    }
    go = true;
    for (auto& saver : savers) saver.join();
    // Any of the eight saves may come last, so the test cannot expect a certain number. It
    // compares the table with memory, after the joins have ended all writes.
    if (valueOf("Racer", "Speed") != std::to_string(speed.get())) ++disagreements;
  }
  EXPECT_EQ(disagreements, 0);
}

TEST_F(ParamsStoreTest, DoublesKeepEveryDigitInTheTable) {
  Params set("Precise");
  MutableParam<double> ratio;
  double stored = 0;
  // This creates the row. The parameter's own init() below merely attaches it to the set.
  set.findParam<double>("Ratio", stored, 0.5, true);
  std::string error;
  ASSERT_TRUE(ratio.init("Ratio", 0.5, &set, 0.5, 0.0, 1.0, "g", "d", false, error));
  const double value = 0.1 + 0.2;  // 0.30000000000000004
  ASSERT_TRUE(set.saveValue("Ratio", value, false, error)) << error;
  // It takes 17 significant digits to tell this double from its neighbours. Six decimals would
  // store 0.300000 and lose the difference.
  EXPECT_EQ(valueOf("Precise", "Ratio"), "0.30000000000000004");
  double back = 0;
  ASSERT_TRUE(set.findParam<double>("Ratio", back, 0.5, true));
  // The comparison is exact on purpose, because EXPECT_DOUBLE_EQ would accept a value a few steps
  // away.
  EXPECT_EQ(back, value);

  // The first value went through saveValue(). This one goes through setValue() and save(), so both
  // ways of writing are checked for precision.
  ASSERT_TRUE(set.setValue("Ratio", 1.0 / 3.0, error));
  ASSERT_TRUE(set.save(error)) << error;
  ASSERT_TRUE(set.findParam<double>("Ratio", back, 0.5, true));
  EXPECT_EQ(back, 1.0 / 3.0);

  // Rows written as numbers by earlier versions keep loading.
  exec("UPDATE Precise SET Value = 0.25 WHERE Key = 'Ratio'");
  ASSERT_TRUE(set.findParam<double>("Ratio", back, 0.5, true));
  EXPECT_EQ(back, 0.25);
}

// A store failure raises notice 57001; whoever listens to the error table
// may use the same set, so the notice comes after the set's lock is free.
TEST_F(ParamsStoreTest, StoreNoticesComeAfterTheSetsLockIsReleased) {
  Params set("Noticed");
  MutableParam<int> speed;
  loadInt(set, speed, "Speed", 100, 0, 1000);
  std::atomic<int> notices{0};
  std::atomic<int> lockedOut{0};
  std::vector<std::shared_ptr<std::atomic<bool>>> helpers;  // touched by the slot only
  // Another thread must get the set's lock while the slot runs.
  auto connection = qlm::ErrorCodes::Instance()->connectChangedSignal([&](std::vector<uint16_t> codes) {
    if (codes != std::vector<uint16_t>{57001}) return;
    ++notices;
    // Shared ownership keeps the flag alive for a helper that finishes after the slot has given up
    // waiting.
    auto done = std::make_shared<std::atomic<bool>>(false);
    helpers.push_back(done);
    // The helper is detached because joining it here would hang forever if the set's lock were
    // still held: the slot would wait for the helper, and the helper for the lock.
    std::thread([&set, done] {
      std::string ignored;
      // The key does not exist and the result does not matter. What counts is that the call
      // returns, which it can do once it gets the set's lock.
      set.setValue("Absent", 1, ignored);
      *done = true;
    }).detach();
    // If the lock is still held, the wait ends after three seconds and is counted, so the test
    // fails and does not hang.
    if (!core_test::waitUntil([&] { return done->load(); }, std::chrono::seconds(3))) ++lockedOut;
  });
  // Without its table the set's three operations below fail, although the database itself stays
  // open.
  exec("DROP TABLE Noticed");
  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const std::vector<Case> cases = {
      {"findParam", [&] { int v = 0; set.findParam<int>("Speed", v, 1, true); }},
      {"save", [&] { std::string e; set.save(e); }},
      {"reload", [&] { std::string e; set.reload(e); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = notices.load();
    c.act();
    // Each failing operation must raise the notice once, neither dropping it nor repeating it.
    EXPECT_EQ(notices.load(), before + 1);
  }
  EXPECT_EQ(lockedOut.load(), 0);
  connection.disconnect();
  // Helpers use the set by reference, so the test waits for them before the set is destroyed.
  EXPECT_TRUE(core_test::waitUntil([&] {
    for (const auto& done : helpers) {
      if (!done->load()) return false;
    }
    return true;
  }));
}

TEST_F(ParamsStoreTest, ClosedStoreIsAnErrorNotACrash) {
  Params set("Mover");
  MutableParam<int> speed;
  loadInt(set, speed, "Speed", 100, 10, 1000);
  // The connection is closed while the set is still alive, so its later calls meet a missing
  // database.
  ParamsServer::Instance()->closeDB();
  std::string error;
  // The failure comes back as a result with a text that names the plug-in, and saveValue() adds
  // the key as well.
  EXPECT_FALSE(set.save(error));
  EXPECT_EQ(error, "Save plugin Mover's param error: parameter database is not open");
  EXPECT_FALSE(set.saveValue("Speed", 200, false, error));
  EXPECT_EQ(error, "Save param Mover: Speed error: parameter database is not open");
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57001));
  // A constructor has no result to return, so a set created without a database reports its failure
  // through the log.
  Params late("Late");
  EXPECT_NE(log.text().find("Init Plugin Late's params error: parameter database is not open"), std::string::npos);
}

}  // namespace
