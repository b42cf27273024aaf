// The real qlm on the demo site with the default start scripts and the
// order interface installed: the scripts load it, its parameters land in
// robot.param, it takes the site from the scene, and a stored port out of
// range is put back to its default on the next start. Its robot-protocol
// ports set and save parameters of every plug-in, the dispatcher's too, and
// show them.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <filesystem>
#include <map>
#include <string>

#include "support/host_process.h"
#include "support/order_adapter_fixture.h"
#include "support/json_ports.h"
#include "support/robot_protocol.h"
#include "tcp/tcp_ports.h"

namespace {

namespace fs = std::filesystem;

using Rows = std::map<std::string, std::string>;

// The default start scripts and the order interface as the only plug-in.
void installDefaults(const host_test::InstallTree& tree) {
  const fs::path bin = QLM_TEST_BIN_DIR;
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(bin / "lua_scripts" / script, tree.path("lua_scripts/") + script,
                  fs::copy_options::overwrite_existing);
  }
  fs::copy_file(bin / "plugins/VyrOrderAdapter.so", tree.path("plugins/VyrOrderAdapter.so"));
}

// The order interface's rows of robot.param (none while it has no table).
Rows storedParams(const std::string& path) {
  Rows rows;
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement select(db, "SELECT Key, Value FROM VyrOrderAdapter");
    while (select.executeStep()) rows[select.getColumn(0).getString()] = select.getColumn(1).getString();
  } catch (const std::exception&) {
    rows.clear();
  }
  return rows;
}

void stop(host_test::Child& qlm) {
  qlm.signal(SIGINT);
  ASSERT_TRUE(qlm.wait()) << qlm.out();
  EXPECT_TRUE(qlm.exitedWith(0)) << qlm.out() << qlm.err();
}

TEST(OrderAdapterQlmTest, DefaultScriptsLoadThePluginOnTheDemoSite) {
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
  host_test::InstallTree tree;
  installDefaults(tree);
  const std::string params = tree.userData("resources/params/robot.param");
  const Rows defaults{{"RegardEmergencyAsError", "1"}, {"VyrCoreNote", "VyrCore"},
                      {"VyrHTTPProcessingDataFreq", "50"}, {"VyrHTTPServerPort", "8088"},
                      {"VyrOrderReqMinInterval", "50"},   {"VyrWSProcessingDataFreq", "100"},
                      {"VyrWebSocketServerPort", "8089"}};

  auto first = host_test::startQlm(tree, {tree.userDataOption()});
  // The map digests come last of the site values run() computes.
  ASSERT_TRUE(host_test::waitUntil([&] { return host_test::countOf(first->out(), "][updateMapsMD5|") == 12; }))
      << first->out() << first->err();
  const std::string out = first->out();
  EXPECT_EQ(host_test::countOf(out, "[updateCurrentGroup|LatentLifters]"), 6u);
  for (const std::string& id : qlm::scene::testing::demoRobotIds()) {
    EXPECT_EQ(host_test::countOf(out, "[" + id + "][updateModelsMD5|"), 1u) << id;
    EXPECT_EQ(host_test::countOf(out, "[" + id + "][updateMapsMD5|"), 2u) << id;
  }
  EXPECT_EQ(host_test::countOf(out, "[updateSceneMD5]["), 1u);
  EXPECT_TRUE(host_test::waitUntil([&] { return storedParams(params) == defaults; })) << first->out();
  EXPECT_TRUE(first->running());
  stop(*first);

  {
    SQLite::Database db(params, SQLite::OPEN_READWRITE);
    db.exec("UPDATE VyrOrderAdapter SET Value = '1024' WHERE Key = 'VyrHTTPServerPort'");
  }
  auto second = host_test::startQlm(tree, {tree.userDataOption()}, "qlm-second");
  EXPECT_TRUE(host_test::waitUntil([&] {
    return second->out().find("param VyrHTTPServerPort's value is smaller than minValue, reset value to "
                              "defaultValue") != std::string::npos;
  })) << second->out();
  EXPECT_TRUE(host_test::waitUntil([&] { return storedParams(params) == defaults; })) << second->out();
  stop(*second);
  unsetenv(vyr::kTcpPortsVariable);
}

// The running value of a parameter as the status port shows it.
nlohmann::json shownValue(const std::string& plugin, const std::string& key) {
  const order_test::Answer answer =
      order_test::ask(vyr::tcpPorts().robotStatus, 1400, nlohmann::json{{"plugin", plugin}, {"param", key}}.dump());
  return answer.json()[plugin][key]["value"];
}

TEST(OrderAdapterQlmTest, RobotProtocolPortsChangeParametersOfEveryPluginAndASavedOneOutlivesARestart) {
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
  host_test::InstallTree tree;
  installDefaults(tree);
  fs::copy_file(fs::path(QLM_TEST_BIN_DIR) / "plugins/VyrDispatcher.so", tree.path("plugins/VyrDispatcher.so"));
  const nlohmann::json ok = {{"ret_code", 0}};
  const uint16_t configPort = vyr::tcpPorts().robotConfig;

  auto first = host_test::startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(host_test::waitUntil([&] {
    return first->out().find("[Initialized OK][VyrOrderAdapter]") != std::string::npos &&
           first->out().find("[Initialized OK][VyrDispatcher]") != std::string::npos;
  })) << first->out() << first->err();
  ASSERT_TRUE(order_test::waitListening(configPort));
  EXPECT_EQ(order_test::ask(configPort, 4101, R"({"VyrOrderAdapter":{"VyrOrderReqMinInterval":300}})").json(), ok);
  EXPECT_EQ(order_test::ask(configPort, 4100, R"({"VyrDispatcher":{"DelayFinishTime":12}})").json(), ok);
  EXPECT_EQ(shownValue("VyrDispatcher", "DelayFinishTime"), 12);
  stop(*first);
  EXPECT_EQ(storedParams(tree.userData("resources/params/robot.param"))["VyrOrderReqMinInterval"], "300");

  auto second = host_test::startQlm(tree, {tree.userDataOption()}, "qlm-second");
  ASSERT_TRUE(host_test::waitUntil([&] {
    return second->out().find("[Initialized OK][VyrOrderAdapter]") != std::string::npos;
  })) << second->out() << second->err();
  ASSERT_TRUE(order_test::waitListening(vyr::tcpPorts().robotStatus));
  EXPECT_EQ(shownValue("VyrOrderAdapter", "VyrOrderReqMinInterval"), 300);
  // Set only in memory: the dispatcher starts with its stored value again.
  EXPECT_EQ(shownValue("VyrDispatcher", "DelayFinishTime"), 0);
  stop(*second);
  unsetenv(vyr::kTcpPortsVariable);
}

// The three JSON command ports in the real host beside the real
// dispatcher: the status port answers from the site, an order is handed to
// the dispatcher without a reply, and the site's archive comes back whole.
TEST(OrderAdapterQlmTest, JsonCommandPortsServeBesideTheDispatcher) {
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
  const vyr::TcpPorts ports = vyr::tcpPorts();
  host_test::InstallTree tree;
  installDefaults(tree);
  fs::copy_file(fs::path(QLM_TEST_BIN_DIR) / "plugins/VyrDispatcher.so", tree.path("plugins/VyrDispatcher.so"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  for (uint16_t port : {ports.apiStatus, ports.apiOrder, ports.apiConfig}) {
    ASSERT_TRUE(order_test::waitListening(port)) << port << qlm->out() << qlm->err();
  }
  ASSERT_TRUE(host_test::waitUntil([&] {
    return qlm->out().find("[Initialized OK][VyrDispatcher]") != std::string::npos;
  })) << qlm->out();

  order_test::JsonClient status(ports.apiStatus);
  const nlohmann::json robots = status.ask(R"({"command":"robotsStatus"})").json();
  EXPECT_EQ(robots["command"], "robotsStatus");
  EXPECT_EQ(robots["report"], nlohmann::json::array());
  EXPECT_EQ(robots["scene_md5"].get<std::string>().size(), 32u) << robots.dump();

  order_test::JsonClient order(ports.apiOrder);
  ASSERT_TRUE(order.send(R"({"body":{"id":"t1","blocks":[{"blockId":"b1","location":"AP1"}]},"command":"setOrder"})"));
  EXPECT_EQ(order.ask("").json(), order_test::errorReply(404, "no command"));

  std::vector<char> demo;
  std::string error;
  ASSERT_TRUE(qlm::scene::testing::readDemoScene(demo, error, QLM_TEST_BIN_DIR)) << error;
  order_test::JsonClient config(ports.apiConfig);
  EXPECT_EQ(config.ask(R"({"command":"downloadScene"})").body, std::string(demo.begin(), demo.end()));
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

}  // namespace
