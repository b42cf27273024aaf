// The real qlm in an install tree with the dispatcher plug-in, the default
// start scripts and the demo site: the dispatcher loads, declares its
// parameters and model devices, reads the site, and answers every service
// from a connection script.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/host_process.h"

namespace {

namespace fs = std::filesystem;
using host_test::InstallTree;
using host_test::startQlm;
using host_test::waitUntil;

// The buffer is zeroed and gethostname is told of one byte less than its size, so the text stays
// terminated even if the name is cut short. If the call fails, the result is an empty string.
std::string hostName() {
  char host[HOST_NAME_MAX + 1] = {};
  gethostname(host, sizeof(host) - 1);
  return host;
}

// An install tree with the dispatcher plug-in and the default scripts.
void prepare(InstallTree& tree) {
  // The plug-in is linked and the scripts are copied. create_symlink throws if the path already
  // exists, so prepare() can run only once per tree; the copies replace any script already there.
  fs::create_symlink(QLM_DISPATCHER_PLUGIN, tree.path("plugins/VyrDispatcher.so"));
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(std::string(QLM_TEST_BIN_DIR) + "/lua_scripts/" + script, tree.path("lua_scripts/") + script,
                  fs::copy_options::overwrite_existing);
  }
}

// Follows one full run of the program from outside: first its output while it runs, then, once it
// has ended, the parameter database and the model file it left behind.
TEST(DispatcherQlmTest, DefaultScriptsLoadTheDispatcherOnTheDemoSite) {
  InstallTree tree;
  prepare(tree);
  auto qlm = startQlm(tree, {tree.userDataOption()});
  // The line ends in the machine's host name, so the expected text is built at run time.
  const std::string done = "initScene Done Quelmar@" + hostName();
  ASSERT_TRUE(waitUntil([&] { return qlm->out().find(done) != std::string::npos; }))
      << qlm->out() << qlm->err();
  EXPECT_NE(qlm->out().find("[Initialized OK][VyrDispatcher]"), std::string::npos);
  // The process is stopped and waited for before its files are opened, so the checks read their
  // final state and do not compete with a running writer.
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());

  SQLite::Database params(tree.userData("resources/params/robot.param"), SQLite::OPEN_READONLY);
  // With flags of 0 or 1, a sum equal to the row count means that every parameter is mutable: 38
  // rows, 38 flags set.
  SQLite::Statement rows(params, "SELECT COUNT(*), SUM(Mutable) FROM \"VyrDispatcher\"");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(0).getInt(), 38);
  EXPECT_EQ(rows.getColumn(1).getInt(), 38);

  const nlohmann::json model = nlohmann::json::parse(host_test::readText(tree.userData("resources/models/robot.model")));
  std::set<std::string> types;
  // Collected in a set because only presence matters; the model may hold other device types
  // besides these four.
  for (const auto& type : model["deviceTypes"]) types.insert(type["name"].get<std::string>());
  for (const char* type : {"PathPlanning", "JoinOrder", "ChooseAGV", "HttpPost"}) {
    EXPECT_EQ(types.count(type), 1u) << type;
  }
}

TEST(DispatcherQlmTest, ConnectionScriptCallsEveryService) {
  InstallTree tree;
  prepare(tree);
  // An error in any call ends the script before it prints the count, so the wait below would fail.
  // Joining a result with .. also needs a string or a number, so a nil answer counts as an error.
  // The flush pushes the lines out before SelectLogic.lua takes over.
  host_test::writeText(tree.path("lua_scripts/connection/CallAll.lua"), R"(
dofile("./lua_scripts/Config.lua")
local d = QLM.dispatcher
d.setOrderList('{"command":"config"}')
print("selectOrder=[" .. d.selectOrder("o1") .. "]")
print("selectOrderFromDB=[" .. d.selectOrderFromDB(1, 10, "id", "ascending") .. "]")
print("selectOrderByExternalId=[" .. d.selectOrderByExternalId("e1") .. "]")
d.setContainer("AMR-01", "c1", "g1", "goods")
d.clearContainer("AMR-01", "c1")
d.clearAllContainers("AMR-01")
d.clearContainerByGoodsId("AMR-01", "g1")
print("getBlockGroup=[" .. d.getBlockGroup('{"id":"PLC","blockGroup":["1"]}') .. "]")
print("releaseBlockGroup=[" .. d.releaseBlockGroup('{"id":"PLC","blockGroup":["1"]}') .. "]")
print("blockGroupStatus=[" .. d.blockGroupStatus('{"blockGroup":[]}') .. "]")
d.controlLift("Lift-1", "Floor2")
d.forbiddenLift("Lift-1")
d.recoveryLift("Lift-1")
d.openDoor("Door-1")
d.closeDoor("Door-1")
d.forbiddenDoor("Door-1")
d.recoveryDoor("Door-1")
print("services called: 18")
io.stdout:flush()
dofile("./lua_scripts/SelectLogic.lua")
)");
  auto qlm = startQlm(tree, {tree.userDataOption(), "-x", "CallAll"});
  ASSERT_TRUE(waitUntil([&] { return qlm->out().find("services called: 18") != std::string::npos; }))
      << qlm->out() << qlm->err();
  // The script never creates an order o1, so nothing stands between the brackets. The "=[" right
  // after the name keeps the lines of the two longer selectOrder services from matching.
  EXPECT_NE(qlm->out().find("selectOrder=[]"), std::string::npos);
  // The search covers all output so far, so it does not matter whether the scene was loaded before
  // or after the calls.
  ASSERT_TRUE(waitUntil([&] { return qlm->out().find("initScene Done ") != std::string::npos; })) << qlm->out();
  EXPECT_TRUE(qlm->running());
  qlm->signal(SIGTERM);
  EXPECT_TRUE(qlm->wait());
}

}  // namespace
