// The real qlm with the default start scripts and every plug-in the
// installation builds, on the demo site with simulation on: the scripts
// connect exactly the topics the plug-ins publish and read, the dispatcher
// takes the simulated robots under its control by itself, door and lift
// status reach the order interface, and an order posted over HTTP is
// carried out by the simulated robots. Ctrl+C then ends qlm in order.
// The order interface's ports are moved to free ones before the start.
#include <gtest/gtest.h>

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "support/free_ports.h"
#include "support/host_process.h"
#include "tcp/tcp_ports.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The plug-ins Config.lua loads with simulation on.
const char* const kPlugins[] = {"ChartReader", "VyrDispatcher", "VyrOrderAdapter", "VyrProxy",
                                "VyrRobotAdapter", "VyrSimRobot", "VyrSimLift", "VyrSimDoor"};

const std::set<std::string> kRobots = {"AMR-01", "AMR-02", "AMR-03", "AMR-04", "AMR-05", "AMR-06"};

// The default scripts from the sources and every default plug-in.
void installDefaults(const host_test::InstallTree& tree) {
  for (const char* script : {"StartQLM.lua", "Config.lua", "SelectLogic.lua"}) {
    fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/runtime/lua_scripts" / script,
                  fs::path(tree.path("lua_scripts")) / script, fs::copy_options::overwrite_existing);
  }
  for (const char* plugin : kPlugins) {
    const std::string file = std::string(plugin) + ".so";
    fs::create_symlink(fs::path(QLM_TEST_BIN_DIR) / "plugins" / file, fs::path(tree.path("plugins")) / file);
  }
}

// Free ports for the order interface, stored in robot.param before the
// first start; returns the HTTP port.
int moveOrderInterfacePorts(const host_test::InstallTree& tree) {
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
  const auto ports = order_test::freePorts(2);
  const std::string path = tree.userData("resources/params/robot.param");
  fs::create_directories(fs::path(path).parent_path());
  SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE IF NOT EXISTS \"VyrOrderAdapter\" (Key TEXT NOT NULL UNIQUE, Type TEXT NOT NULL, "
          "Value TEXT NOT NULL, Mutable BOOLEAN NOT NULL)");
  const std::pair<const char*, uint16_t> rows[] = {{"VyrHTTPServerPort", ports[0]},
                                                   {"VyrWebSocketServerPort", ports[1]}};
  for (const auto& row : rows) {
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO \"VyrOrderAdapter\" VALUES (?, 'uint32', ?, 1)");
    insert.bind(1, row.first);
    insert.bind(2, std::to_string(row.second));
    insert.exec();
  }
  return ports[0];
}

// The topic connections the log reports: "topic|publisher|subscriber|outcome".
std::multiset<std::string> pubSubLines(const std::string& log) {
  static const std::regex line(R"(\[PubSub\]\[([^\]]*)\])");
  std::multiset<std::string> found;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1]);
  }
  return found;
}

json getJson(httplib::Client& client, const std::string& path) {
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// The robots /robotsStatus lists as dispatchable.
std::set<std::string> dispatchableRobots(httplib::Client& client) {
  std::set<std::string> robots;
  const json status = getJson(client, "/robotsStatus");
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return robots;
  for (const auto& robot : status["report"]) {
    if (robot.value("dispatchable", false)) robots.insert(robot.value("uuid", ""));
  }
  return robots;
}

std::set<std::string> deviceNames(const json& details, const char* kind) {
  std::set<std::string> names;
  if (!details.is_object() || !details.contains(kind) || !details[kind].is_array()) return names;
  for (const auto& device : details[kind]) names.insert(device.value("name", ""));
  return names;
}

TEST(DefaultScriptsQlmTest, SimulationWiresTheWholeSystemAndCarriesAnOrderOut) {
  host_test::InstallTree tree;
  installDefaults(tree);
  const int port = moveOrderInterfacePorts(tree);
  auto qlm = host_test::startQlm(tree, {tree.userDataOption(), "--simulation=true"});
  ASSERT_TRUE(host_test::waitUntil([&] { return qlm->out().find("[SelectLogic] started 8 plug-in(s)") !=
                                                std::string::npos; }))
      << qlm->out() << qlm->err();

  // Every connection the scripts ask for is made, and none is asked for
  // that a plug-in cannot take.
  const std::string vyr = "qlm.protocol.vyr.";
  const auto connect = [&](const std::string& topic, const std::string& from, const std::string& to) {
    return vyr + topic + "|" + from + "|" + to + "|connect";
  };
  const std::multiset<std::string> expected = {
      connect("Message_DispatcherStatus", "VyrDispatcher", "VyrOrderAdapter"),
      connect("Message_OrderStatus", "VyrDispatcher", "VyrOrderAdapter"),
      connect("Message_LiftsStatus", "VyrProxy", "VyrDispatcher"),
      connect("Message_DoorsStatus", "VyrProxy", "VyrDispatcher"),
      connect("Message_LiftsStatus", "VyrProxy", "VyrOrderAdapter"),
      connect("Message_DoorsStatus", "VyrProxy", "VyrOrderAdapter"),
      connect("Message_TerminalsStatus", "VyrProxy", "VyrOrderAdapter"),
      connect("Message_LiftsStatus", "VyrSimLift", "VyrDispatcher"),
      connect("Message_LiftsStatus", "VyrSimLift", "VyrOrderAdapter"),
      connect("Message_DoorsStatus", "VyrSimDoor", "VyrDispatcher"),
      connect("Message_DoorsStatus", "VyrSimDoor", "VyrOrderAdapter"),
      connect("Message_VyrCMD", "VyrDispatcher", "VyrSimRobot"),
      connect("Message_RobotsStatus", "VyrSimRobot", "VyrRobotAdapter"),
      connect("Message_VyrCMD", "VyrDispatcher", "VyrRobotAdapter"),
      connect("Message_RobotsStatus", "VyrRobotAdapter", "VyrDispatcher"),
      connect("Message_RobotsStatus", "VyrRobotAdapter", "VyrOrderAdapter"),
  };
  EXPECT_EQ(pubSubLines(qlm->out()), expected) << qlm->out();

  // The simulated robots report to the robot link, which reports to the
  // dispatcher; the dispatcher locks them through the simulator and its
  // status reaches the order interface.
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  EXPECT_TRUE(host_test::waitUntil([&] { return dispatchableRobots(client) == kRobots; }, std::chrono::seconds(120)))
      << qlm->out();

  // The simulated door and lift report to the order interface.
  json devices;
  EXPECT_TRUE(host_test::waitUntil([&] {
    devices = getJson(client, "/devicesDetails?devices=doors,lifts");
    return deviceNames(devices, "doors").count("Door-1") == 1 && deviceNames(devices, "lifts").count("Lift-1") == 1;
  })) << devices.dump();

  // An order goes to a robot, which carries it out.
  const std::string order =
      R"({"id":"demo-1","complete":true,"blocks":[{"blockId":"b1","location":"A-01","binTask":"Load"},)"
      R"({"blockId":"b2","location":"WS-01","binTask":"Unload"}]})";
  auto res = client.Post("/setOrder", order, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  std::set<std::string> states;
  json details;
  EXPECT_TRUE(host_test::waitUntil(
      [&] {
        details = getJson(client, "/orderDetails/demo-1");
        if (details.is_object()) states.insert(details.value("state", ""));
        return details.is_object() && details.value("state", "") == "FINISHED";
      },
      std::chrono::seconds(150)))
      << details.dump() << qlm->out();
  EXPECT_EQ(states.count("RUNNING"), 1u) << details.dump();
  EXPECT_NE(details.value("vehicle", ""), "") << details.dump();

  qlm->signal(SIGINT);
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status() << qlm->err();
  unsetenv(vyr::kTcpPortsVariable);
}

}  // namespace
