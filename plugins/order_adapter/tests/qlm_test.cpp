// The real qlm on the demo site with the default start scripts and the
// order interface installed: the scripts load it, its parameters land in
// robot.param, it takes the site from the scene, a stored value out of
// range is put back to its default on the next start, and its HTTP API
// answers on the port robot.param gives, handing orders to the dispatcher
// when it is loaded. Its robot-protocol ports set and save parameters of
// every plug-in, the dispatcher's too, and show them. Call terminals on a
// libmodbus server are read and written through /callTerminal and the
// device proxy, and their status shows in /devicesDetails.
// The order interface's ports are moved to free ones before the first start.
#include <gtest/gtest.h>

#include <httplib.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_robot.h"
#include "support/qlm_install.h"
#include "support/host_process.h"
#include "support/modbus_test_server.h"
#include "support/scene_builder.h"
#include "support/order_adapter_fixture.h"
#include "support/json_ports.h"
#include "support/robot_protocol.h"
#include "support/ws_client.h"
#include "tcp/tcp_ports.h"
#include "utils/code.h"

namespace {

namespace fs = std::filesystem;

using order_test::addPlugins;
using order_test::installDefaults;
using order_test::movePorts;
using order_test::Rows;
using order_test::storedParams;
using order_test::storeParams;

void stop(host_test::Child& qlm) {
  qlm.signal(SIGINT);
  ASSERT_TRUE(qlm.wait()) << qlm.out();
  EXPECT_TRUE(qlm.exitedWith(0)) << qlm.out() << qlm.err();
}

TEST(OrderAdapterQlmTest, DefaultScriptsLoadThePluginOnTheDemoSite) {
  host_test::InstallTree tree;
  installDefaults(tree);
  const Rows moved = movePorts(tree);
  const std::string params = tree.userData("resources/params/robot.param");
  Rows defaults{{"RegardEmergencyAsError", "1"}, {"VyrCoreNote", "VyrCore"},
                {"VyrHTTPProcessingDataFreq", "50"}, {"VyrOrderReqMinInterval", "50"},
                {"VyrWSProcessingDataFreq", "100"}};
  defaults.insert(moved.begin(), moved.end());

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
    db.exec("UPDATE VyrOrderAdapter SET Value = '5' WHERE Key = 'VyrOrderReqMinInterval'");
  }
  auto second = host_test::startQlm(tree, {tree.userDataOption()}, "qlm-second");
  EXPECT_TRUE(host_test::waitUntil([&] {
    return second->out().find("param VyrOrderReqMinInterval's value is smaller than minValue, reset value to "
                              "defaultValue") != std::string::npos;
  })) << second->out();
  EXPECT_TRUE(host_test::waitUntil([&] { return storedParams(params) == defaults; })) << second->out();
  stop(*second);
  unsetenv(vyr::kTcpPortsVariable);
}

TEST(OrderAdapterQlmTest, HttpApiAnswersOnTheStoredPort) {
  host_test::InstallTree tree;
  installDefaults(tree);
  const int port = std::stoi(movePorts(tree).at("VyrHTTPServerPort"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  ASSERT_TRUE(host_test::waitUntil([&] { return static_cast<bool>(client.Get("/version")); }))
      << qlm->out() << qlm->err();
  auto ping = client.Get("/ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  const nlohmann::json reply = nlohmann::json::parse(ping->body);
  EXPECT_EQ(reply["product"], "VyrCore");
  EXPECT_EQ(reply["version"], "0.1.5.220407");
  EXPECT_EQ(client.Get("/version")->body, "0.1.5.220407");

  // No dispatcher in this installation: nothing is taken on.
  auto res = client.Post("/setOrder", R"({"id":"o1"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(nlohmann::json::parse(res->body)["msg"], "VyrDispatcher.setOrderList not available");
  // The stored orders: an empty orders.sqlite in the user-data directory.
  res = client.Get("/orders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body)["total"], 0);
  EXPECT_TRUE(host_test::waitUntil(
      [&] { return qlm->out().find("[VyrOrderAdapter::HTTP_API::PostSetOrder::operator ()] setOrder: ") != std::string::npos; }))
      << qlm->out();
  EXPECT_TRUE(qlm->running());
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

TEST(OrderAdapterQlmTest, OrderCommandsReachTheLoadedDispatcher) {
  host_test::InstallTree tree;
  installDefaults(tree);
  addPlugins(tree, {"VyrDispatcher"});
  const int port = std::stoi(movePorts(tree).at("VyrHTTPServerPort"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(host_test::waitUntil([&] {
    return qlm->out().find("[Initialized OK][VyrDispatcher]") != std::string::npos;
  })) << qlm->out() << qlm->err();

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  ASSERT_TRUE(host_test::waitUntil([&] { return static_cast<bool>(client.Get("/version")); })) << qlm->out();
  auto res = client.Post("/setOrder", R"({"id":"o1","blocks":[{"blockId":"o1-1","location":"AP1"}]})",
                         "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(nlohmann::json::parse(res->body)["code"], 0) << res->body;
  // A robot the dispatcher holds no lock on.
  res = client.Post("/terminate", R"({"id":"o1","vehicles":["AMR-01"]})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 406);
  EXPECT_EQ(nlohmann::json::parse(res->body)["msg"], "vehicle AMR-01 not locked");
  EXPECT_TRUE(qlm->running());
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

// The demo archive with its scene file rewritten (a line break added: the
// same site, another MD5); `sceneText` is the new scene file.
std::string changedDemoArchive(std::string& sceneText) {
  std::vector<char> bytes;
  std::string error;
  EXPECT_TRUE(qlm::scene::testing::editDemoScene(bytes, error, QLM_TEST_BIN_DIR, [&](std::string& data, std::string&) {
    data += "\n";
    sceneText = data;
    return true;
  })) << error;
  return std::string(bytes.begin(), bytes.end());
}

// The simulator's relays and the scene upload over HTTP in the real host
// with the dispatcher, the robot link and the simulated robots: the
// simulator's answer comes back unchanged, and an uploaded archive becomes
// the site whose MD5 /scene shows, which /downloadScene gives back and which
// the dispatcher builds its site model from again.
TEST(OrderAdapterQlmTest, SimulatorRelaysAndSceneUploadInTheRealHost) {
  host_test::InstallTree tree;
  installDefaults(tree);
  addPlugins(tree, {"VyrRobotAdapter", "VyrSimRobot", "VyrDispatcher"});
  const int port = std::stoi(movePorts(tree).at("VyrHTTPServerPort"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  ASSERT_TRUE(host_test::waitUntil([&] { return static_cast<bool>(client.Get("/version")); }))
      << qlm->out() << qlm->err();

  auto res = client.Get("/getSimRobotStateTemplate");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(res->body, nullptr, false).is_object()) << res->body;
  // Once the robot link has handed AMR-01 to the simulator, the simulator
  // takes the change and its answer comes through as it is.
  const std::string speed = R"({"vehicle_id":"AMR-01","speed":1.5})";
  std::string answer;
  EXPECT_TRUE(host_test::waitUntil([&] {
    auto r = client.Post("/updateSimRobotState", speed, "application/json");
    answer = r ? r->body : std::string();
    return r && r->status == 200 && nlohmann::json::parse(answer, nullptr, false).value("status", "") == "ok";
  })) << answer << qlm->out();
  EXPECT_NE(answer.find("speed"), std::string::npos) << answer;

  // The dispatcher has built its site model from the demo site.
  const std::string siteBuilt = "initScene Done ";
  ASSERT_TRUE(host_test::waitUntil([&] { return host_test::countOf(qlm->out(), siteBuilt) == 1; }))
      << qlm->out() << qlm->err();

  std::string sceneText;
  const std::string archive = changedDemoArchive(sceneText);
  res = client.Post("/uploadScene", archive, "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  const std::string md5 = qlm::utils::code::md5(sceneText);
  EXPECT_TRUE(host_test::waitUntil([&] {
    auto r = client.Get("/scene");
    return r && nlohmann::json::parse(r->body, nullptr, false).value("scene_md5", nlohmann::json()) == md5;
  })) << qlm->out();
  res = client.Get("/downloadScene");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, archive);
  // The store's change reaches the dispatcher, whose next pass builds the
  // site model again, once.
  EXPECT_TRUE(host_test::waitUntil([&] { return host_test::countOf(qlm->out(), siteBuilt) == 2; }))
      << qlm->out();
  EXPECT_EQ(host_test::countOf(qlm->out(), "scene changed!"), 1u) << qlm->out();
  EXPECT_TRUE(qlm->running());
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

// A reply body parsed, null when there is no reply of status 200 or no JSON.
nlohmann::json replyJson(const httplib::Result& r) {
  return r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

// The "dispatchable" flag of every robot of a robots-status document that
// the dispatcher lists.
std::map<std::string, bool> dispatchableOf(const nlohmann::json& status) {
  std::map<std::string, bool> out;
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return out;
  for (const nlohmann::json& robot : status["report"]) {
    if (robot.is_object() && robot.contains("dispatchable") && robot["dispatchable"].is_boolean())
      out[robot.value("uuid", "")] = robot["dispatchable"].get<bool>();
  }
  return out;
}

// The entry of one robot in a robots-status document; null when absent.
nlohmann::json robotIn(const nlohmann::json& status, const std::string& uuid) {
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return nullptr;
  for (const nlohmann::json& robot : status["report"]) {
    if (robot.is_object() && robot.value("uuid", "") == uuid) return robot;
  }
  return nullptr;
}

// The simulated fleet in the real host with the dispatcher, the robot link
// and the simulated robots, seen and driven through the order interface:
// /robotsStatus, the status port and the WebSocket push show the six robots
// held by the dispatcher (it locks them itself); an order sent to the JSON
// order port is taken by the dispatcher and given to its robot; a robot made
// undispatchable over HTTP shows so and comes back; the lock check of the
// robot routes follows the dispatcher's status; block groups are acquired,
// shown and released in the dispatcher.
TEST(OrderAdapterQlmTest, SimulatedFleetThroughEveryInterfaceBesideTheRealDispatcher) {
  host_test::InstallTree tree;
  installDefaults(tree);
  addPlugins(tree, {"VyrRobotAdapter", "VyrSimRobot", "VyrDispatcher"});
  const Rows moved = movePorts(tree);
  const vyr::TcpPorts ports = vyr::tcpPorts();
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  httplib::Client client("127.0.0.1", std::stoi(moved.at("VyrHTTPServerPort")));
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  const auto robotsStatus = [&] { return replyJson(client.Get("/robotsStatus")); };
  const auto post = [&](const std::string& route, const nlohmann::json& body) {
    return client.Post(route.c_str(), body.dump(), "application/json");
  };

  std::map<std::string, bool> allHeld;
  for (const std::string& id : qlm::scene::testing::demoRobotIds()) allHeld[id] = true;
  ASSERT_TRUE(host_test::waitUntil([&] { return dispatchableOf(robotsStatus()) == allHeld; },
                                   std::chrono::seconds(120)))
      << robotsStatus().dump() << qlm->out() << qlm->err();

  // The same robots in the WebSocket push and on the status port (which
  // leaves dispatchability to the HTTP API).
  order_test::WsClient push(std::stoi(moved.at("VyrWebSocketServerPort")), "/robotsStatus");
  EXPECT_TRUE(host_test::waitUntil([&] {
    const auto frames = push.frames();
    return !frames.empty() && dispatchableOf(nlohmann::json::parse(frames.back().text, nullptr, false)) == allHeld;
  })) << push.count();
  ASSERT_TRUE(order_test::waitListening(ports.apiStatus));
  order_test::JsonClient status(ports.apiStatus);
  const std::set<std::string> demoRobots(qlm::scene::testing::demoRobotIds().begin(),
                                         qlm::scene::testing::demoRobotIds().end());
  std::string shown;
  EXPECT_TRUE(host_test::waitUntil([&] {
    const order_test::Answer answer = status.ask(R"({"command":"robotsStatus"})");
    shown = answer.body;
    const nlohmann::json reply = nlohmann::json::parse(answer.body, nullptr, false);
    if (!reply.is_object() || !reply.contains("report") || !reply["report"].is_array()) return false;
    std::set<std::string> uuids;
    for (const nlohmann::json& robot : reply["report"]) uuids.insert(robot.value("uuid", ""));
    return uuids == demoRobots;
  })) << shown.substr(0, 2000);

  // An order on the JSON order port: the dispatcher takes it, its robot
  // shows it as its current order and carries it out.
  ASSERT_TRUE(order_test::waitListening(ports.apiOrder));
  order_test::JsonClient order(ports.apiOrder);
  const nlohmann::json body = {{"id", "tcp-1"},
                               {"vehicle", "AMR-01"},
                               {"complete", true},
                               {"blocks", {{{"blockId", "tcp-1-b"}, {"location", "LM3"}}}}};
  ASSERT_TRUE(order.send(nlohmann::json{{"command", "setOrder"}, {"body", body}}.dump()));
  EXPECT_TRUE(host_test::waitUntil([&] {
    const nlohmann::json robot = robotIn(robotsStatus(), "AMR-01");
    return robot.is_object() && robot["current_order"].is_object() && robot["current_order"].value("id", "") == "tcp-1";
  })) << robotIn(robotsStatus(), "AMR-01").dump() << qlm->out();
  nlohmann::json details;
  EXPECT_TRUE(host_test::waitUntil(
      [&] {
        details = replyJson(client.Get("/orderDetails/tcp-1"));
        return details.is_object() && details.value("vehicle", "") == "AMR-01" &&
               details.value("state", "") == "FINISHED";
      },
      std::chrono::seconds(120)))
      << details.dump();

  // A robot taken out of dispatch and given back.
  auto res = post("/dispatchable", {{"vehicles", {"AMR-06"}}, {"type", "undispatchable_unignore"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  std::map<std::string, bool> withoutSix = allHeld;
  withoutSix["AMR-06"] = false;
  EXPECT_TRUE(host_test::waitUntil([&] { return dispatchableOf(robotsStatus()) == withoutSix; }))
      << robotsStatus().dump();
  EXPECT_EQ(robotIn(robotsStatus(), "AMR-06")["undispatchable_reason"]["dispatchable_status"], 1);
  res = post("/dispatchable", {{"vehicles", {"AMR-06"}}, {"type", "dispatchable"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(host_test::waitUntil([&] { return dispatchableOf(robotsStatus()) == allHeld; }))
      << robotsStatus().dump();

  // The lock check: robots the dispatcher holds pass, others are named.
  res = post("/clearRobotAllError", {{"vehicles", {"AMR-05"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  res = post("/clearRobotAllError", {{"vehicles", {"AMR-05", "GHOST"}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 406);
  EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false).value("msg", ""), "vehicle GHOST not locked");

  // Block group "1" (the packing stations) held by an outside caller.
  const nlohmann::json acquired = nlohmann::json::parse(R"([{"blockGroup":"1","status":true}])");
  EXPECT_EQ(replyJson(post("/getBlockGroup", {{"id", "plc-1"}, {"blockGroup", {"1"}}})), acquired);
  EXPECT_EQ(replyJson(post("/blockGroupStatus", {{"blockGroup", {"1"}}})),
            nlohmann::json::parse(R"([{"id":"plc-1","name":"1","status":true}])"));
  EXPECT_EQ(replyJson(post("/getBlockGroup", {{"id", "plc-2"}, {"blockGroup", {"1"}}})), nlohmann::json::array());
  EXPECT_EQ(replyJson(post("/releaseBlockGroup", {{"id", "plc-1"}, {"blockGroup", {"1"}}})), acquired);
  EXPECT_EQ(replyJson(post("/blockGroupStatus", {{"blockGroup", {"1"}}})),
            nlohmann::json::parse(R"([{"id":"","name":"1","status":false}])"));

  EXPECT_TRUE(qlm->running());
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

// The running value of a parameter as the status port shows it.
nlohmann::json shownValue(const std::string& plugin, const std::string& key) {
  const order_test::Answer answer =
      order_test::ask(vyr::tcpPorts().robotStatus, 1400, nlohmann::json{{"plugin", plugin}, {"param", key}}.dump());
  return answer.json()[plugin][key]["value"];
}

TEST(OrderAdapterQlmTest, RobotProtocolPortsChangeParametersOfEveryPluginAndASavedOneOutlivesARestart) {
  host_test::InstallTree tree;
  installDefaults(tree);
  movePorts(tree);
  addPlugins(tree, {"VyrDispatcher"});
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
  addPlugins(tree, {"VyrDispatcher"});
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

// /setParams for a real robot of the scene (a fake robot on 127.0.0.N) in
// the real host with the dispatcher and the robot link: once the robot
// reports itself locked by this dispatcher and the dispatcher shows it
// locked, the body reaches the robot as a 4100 frame on 19207. The robot
// has AMR-01's maps, so the dispatcher's site model holds it and its status
// lists it. The order interface's robot-protocol ports are moved, so they
// leave the fixed robot ports to the fake robot.
TEST(OrderAdapterQlmTest, SetParamsReachesALockedRealRobot) {
  qlm_test::FakeRobot robot;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // The robot's status as it pushes it: connected, localised, on a demo
  // map and locked by this machine's dispatcher.
  robot.setPushMessage(nlohmann::json{{"internal_message",
                                       {{"reloc_status", 1},
                                        {"current_map", "Floor1"},
                                        {"lock_info", {{"locked", true}, {"nick_name", std::string("Quelmar@") + host}}}}}}
                           .dump());
  host_test::InstallTree tree;
  installDefaults(tree);
  addPlugins(tree, {"VyrRobotAdapter", "VyrSimRobot", "VyrDispatcher"});
  std::vector<char> archive;
  std::string error;
  ASSERT_TRUE(qlm::scene::testing::demoSceneWithRealRobot(archive, error, "REAL-01", robot.ip(), QLM_TEST_BIN_DIR,
                                                              "AMR-01"))
      << error;
  host_test::writeText(tree.userData("resources/scene/scene.zip"), std::string(archive.begin(), archive.end()));
  const int port = std::stoi(movePorts(tree).at("VyrHTTPServerPort"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  ASSERT_TRUE(robot.waitForFrames(qlm_test::FakeRobot::kPushPort, 1)) << qlm->out() << qlm->err();

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  const std::string request = R"({"vehicle":"REAL-01","body":{"maxSpeed":0.8}})";
  std::string answer;
  ASSERT_TRUE(host_test::waitUntil([&] {
    auto r = client.Post("/setParams", request, "application/json");
    answer = r ? std::to_string(r->status) + " " + r->body : std::string();
    return r && r->status == 200;
  })) << answer << qlm->out();
  ASSERT_TRUE(robot.waitForFrames(19207, 1)) << qlm->out();
  const auto frame = robot.frames(19207).at(0);
  EXPECT_EQ(frame.header.type, 4100);
  EXPECT_EQ(nlohmann::json::parse(frame.body, nullptr, false), nlohmann::json::parse(R"({"maxSpeed":0.8})"))
      << frame.body;
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

// ---- call terminals through the device proxy ----

using device_test::ModbusTestServer;
using TerminalTable = ModbusTestServer::Table;

// The robot model of the demo site with devices of type "proxy", each a
// Modbus TCP device on 127.0.0.1 at its port.
std::string modelWithProxyDevices(const std::map<std::string, uint16_t>& devices) {
  nlohmann::json model =
      nlohmann::json::parse(qlm_test::readText(std::string(QLM_SOURCE_ROOT) + "/assets/demo/robot.model"));
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : devices) {
    const nlohmann::json params = nlohmann::json::array({
        {{"key", "ip"}, {"type", "string"}, {"stringValue", "127.0.0.1"}},
        {{"key", "port"}, {"type", "uint32"}, {"uint32Value", d.second}},
        {{"key", "slaveId"}, {"type", "uint32"}, {"uint32Value", 1}},
        {{"key", "timeout"}, {"type", "uint32"}, {"uint32Value", 120}},
    });
    const nlohmann::json combo = {
        {"childKey", "modbusTcp"},
        {"childParams", nlohmann::json::array({{{"key", "modbusTcp"}, {"params", params}}})}};
    list.push_back({{"name", d.first},
                    {"isEnable", true},
                    {"deviceParams", nlohmann::json::array({{{"key", "type"}, {"type", "comboParam"},
                                                             {"comboParam", combo}}})}});
  }
  model["deviceTypes"].push_back({{"name", "proxy"}, {"devices", list}});
  return model.dump(2);
}

// A call terminal wired to a proxy device as the scene editor writes it:
// the item it reads ("registerOne") and the one it writes ("registerTwo"),
// taken from the scene rather than from the caller.
device_test::Properties terminalOn(const std::string& proxy, int readAddress, int readCode, int writeAddress,
                                   int writeCode) {
  const auto value = [](const nlohmann::json& v) { return nlohmann::json{{"value", v}}; };
  const auto item = [&](int address, int code) {
    return value(nlohmann::json{{"address", address}, {"addressType", code}}.dump());
  };
  const nlohmann::json groups = {{"proxy",
                                  {{"proxyName", value(proxy)},
                                   {"registerOne", item(readAddress, readCode)},
                                   {"registerTwo", item(writeAddress, writeCode)}}}};
  return {device_test::textProperty("type", groups.dump()), device_test::flagProperty("isConfigParameter", true)};
}

// The state of every terminal named in the /devicesDetails replies seen so
// far ("up": connected and reachable, "down": neither, "mixed" otherwise);
// each reply carries the last status message, which holds one terminal.
using TerminalStates = std::map<std::string, std::string>;
void noteTerminals(const nlohmann::json& reply, TerminalStates& states) {
  if (!reply.is_object() || !reply.contains("terminals") || !reply["terminals"].is_array()) return;
  for (const nlohmann::json& t : reply["terminals"]) {
    if (!t.is_object()) continue;
    const bool connected = t.value("connected", false);
    const bool reachable = t.value("reachable", false);
    states[t.value("name", "")] = connected && reachable ? "up" : !connected && !reachable ? "down" : "mixed";
  }
}

// The real host with the device proxy and the order interface of the
// default scripts, and a site whose call terminals sit on a libmodbus
// server ("panel") and on a device that is not there ("gone"): /callTerminal
// reads and writes the terminals' configured items on the server and
// answers every failure with code 0 and status -1; /devicesDetails shows
// which terminals' devices are connected, also after the server goes away,
// and the terminal answers again once its server is back.
TEST(OrderAdapterQlmTest, CallTerminalReadsAndWritesATerminalThroughTheDeviceProxy) {
  ModbusTestServer panel(ModbusTestServer::Mapping{{0, 32}, {0, 32}, {0, 32}, {0, 32}});
  ASSERT_TRUE(panel.start()) << panel.error();
  panel.setRegister(TerminalTable::HoldingRegisters, 2, 65535);
  panel.setBit(TerminalTable::Coils, 5, true);
  const uint16_t nothingThere = order_test::freePorts(1).at(0);

  host_test::InstallTree tree;
  installDefaults(tree);
  addPlugins(tree, {"VyrProxy"});
  host_test::writeText(tree.userData("resources/models/robot.model"),
                       modelWithProxyDevices({{"panel", panel.port()}, {"gone", nothingThere}}));
  // Station reads holding register 2 and writes register 3; Button reads
  // coil 5 and writes coil 6; Far is on the absent device.
  const std::vector<char> scene = device_test::SceneBuilder()
                                      .terminal("Station", terminalOn("panel", 2, 3, 3, 6))
                                      .terminal("Button", terminalOn("panel", 5, 1, 6, 15))
                                      .terminal("Far", terminalOn("gone", 2, 3, 3, 6))
                                      .archive();
  host_test::writeText(tree.userData("resources/scene/scene.zip"), std::string(scene.begin(), scene.end()));
  const int port = std::stoi(movePorts(tree).at("VyrHTTPServerPort"));
  auto qlm = host_test::startQlm(tree, {tree.userDataOption()});

  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(30, 0);
  ASSERT_TRUE(host_test::waitUntil([&] { return static_cast<bool>(client.Get("/version")); }))
      << qlm->out() << qlm->err();
  const auto callTerminal = [&](const nlohmann::json& body) {
    auto r = client.Post("/callTerminal", body.dump(), "application/json");
    return r && r->status == 200 ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  // Once the proxy has the site and its device, Station reads its register.
  nlohmann::json reply;
  ASSERT_TRUE(host_test::waitUntil([&] {
    reply = callTerminal({{"id", "Station"}, {"type", "read"}});
    return reply.is_object() && reply.value("status", 0) == 65535;
  })) << reply.dump() << qlm->out() << qlm->err();
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["id"], "Station");
  EXPECT_EQ(reply["type"], "read");

  struct Case {
    const char* what;
    nlohmann::json body;
    int status;
    bool reachesPanel;
  };
  const Case cases[] = {
      {"a coil read", {{"id", "Button"}, {"type", "read"}}, 1, true},
      {"a register write", {{"id", "Station"}, {"type", "write"}, {"value", 4660}}, 1, true},
      {"a coil write", {{"id", "Button"}, {"type", "write"}, {"value", 7}}, 1, true},
      // The scene's items win over the caller's.
      {"an item asked by address",
       {{"id", "Station"}, {"type", "readAddr"}, {"address", 9}, {"functionCode", 4}}, 65535, true},
      {"an unknown terminal", {{"id", "Nowhere"}, {"type", "read"}}, -1, false},
      {"a read of an absent device", {{"id", "Far"}, {"type", "read"}}, -1, false},
      {"a write to an absent device", {{"id", "Far"}, {"type", "write"}, {"value", 1}}, -1, false},
  };
  for (const Case& c : cases) {
    const size_t before = panel.requestCount();
    const nlohmann::json r = callTerminal(c.body);
    EXPECT_EQ(r.value("code", -2), 0) << c.what << ": " << r.dump();
    EXPECT_EQ(r.value("status", -2), c.status) << c.what << ": " << r.dump();
    EXPECT_EQ(r.value("id", ""), c.body["id"]) << c.what;
    EXPECT_EQ(r.value("type", ""), c.body["type"]) << c.what;
    EXPECT_EQ(panel.requestCount(), before + (c.reachesPanel ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(panel.registerValue(TerminalTable::HoldingRegisters, 3), 4660);
  EXPECT_TRUE(panel.bit(TerminalTable::Coils, 6));

  // /devicesDetails carries the last terminal status message, one terminal
  // each: every terminal shows in turn.
  TerminalStates states;
  const TerminalStates upAndDown{{"Button", "up"}, {"Far", "down"}, {"Station", "up"}};
  EXPECT_TRUE(host_test::waitUntil([&] {
    noteTerminals(replyJson(client.Get("/devicesDetails?devices=terminals")), states);
    return states == upAndDown;
  })) << nlohmann::json(states).dump();

  // The server goes away: Station's read fails, and its device shows down.
  panel.stop();
  reply = callTerminal({{"id", "Station"}, {"type", "read"}});
  EXPECT_EQ(reply.value("code", -2), 0) << reply.dump();
  EXPECT_EQ(reply.value("status", -2), -1) << reply.dump();
  states.clear();
  const TerminalStates allDown{{"Button", "down"}, {"Far", "down"}, {"Station", "down"}};
  EXPECT_TRUE(host_test::waitUntil([&] {
    noteTerminals(replyJson(client.Get("/devicesDetails?devices=terminals")), states);
    return states == allDown;
  })) << nlohmann::json(states).dump();

  // Back on the same port: the proxy connects again and Station answers.
  ASSERT_TRUE(panel.start()) << panel.error();
  EXPECT_TRUE(host_test::waitUntil([&] {
    reply = callTerminal({{"id", "Station"}, {"type", "read"}});
    return reply.is_object() && reply.value("status", 0) == 65535;
  })) << reply.dump();
  EXPECT_TRUE(qlm->running());
  stop(*qlm);
  unsetenv(vyr::kTcpPortsVariable);
}

}  // namespace
