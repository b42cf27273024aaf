// Doors and lifts behind the device adapters, through the whole real
// system, set up as the README tells a site integrator: the door and lift
// adapters loaded by the README's lines in Config.lua, the dispatcher's
// DoorProvider and LiftProvider naming them, and the demo site's Door-1
// and Lift-1 made real devices. Door-1 is a libmodbus I/O module on
// 127.0.0.21 whose input coil follows its output coil (the door opens
// while the output is on); Lift-1 is a hoist of libmodbus holding
// registers on 127.0.0.22 that arrives at the layer of each run at once.
// A Floor1 robot's order to a bin of Floor2 passes Door-1 and rides the
// lift; the order interface's /callDoor and /callLift reach the same
// devices.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/e2e_site.h"
#include "support/modbus_test_server.h"

namespace {

using device_test::ModbusTestServer;
using e2e::json;
using Table = ModbusTestServer::Table;
using namespace std::chrono_literals;

constexpr uint16_t kDI = 0;
constexpr uint16_t kDO = 16;
constexpr uint8_t kWriteCoil = 5;
constexpr uint16_t kCoilOn = 0xFF00;

// Hoist registers (holding registers 10001 to 10019).
constexpr uint16_t kRunState = 10001;
constexpr uint16_t kCurrentLayer = 10002;
constexpr uint16_t kStatusBits = 10008;
constexpr uint16_t kTargetLow = 10013;
constexpr uint16_t kTargetHigh = 10014;
constexpr uint16_t kNotManual = 1u << 0;
constexpr uint16_t kRunEnded = 1u << 4;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// The Lua lines of the README's recipe for loading the adapters.
std::string readmeRecipe() {
  const std::string readme = readText(std::string(QLM_SOURCE_ROOT) + "/README.md");
  const size_t section = readme.find("## Doors and lifts without the device proxy");
  const size_t start = readme.find("```lua\n", section);
  const size_t end = readme.find("```", start + 7);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
  return readme.substr(start + 7, end - start - 7);
}

json property(const std::string& key, const std::string& type, const char* field, json value) {
  return json{{"key", key}, {"type", type}, {field, std::move(value)}};
}

// The demo scene with Door-1 and Lift-1 as real devices of the adapters.
json realDevicesScene(uint16_t doorPort, uint16_t hoistPort) {
  json scene = json::parse(readText(std::string(QLM_SOURCE_ROOT) + "/assets/demo/scene.json"));
  for (json& door : scene["doors"]) {
    if (door["name"] != "Door-1") continue;
    door["property"] = json::array({property("ip", "string", "string_value", "127.0.0.21"),
                                    property("port", "uint32", "uint32_value", doorPort),
                                    property("DI", "uint32", "uint32_value", kDI),
                                    property("DO", "uint32", "uint32_value", kDO)});
  }
  for (json& lift : scene["lifts"]) {
    if (lift["name"] != "Lift-1") continue;
    // A hoist has no door.
    lift["property"] = json::array({property("door", "bool", "bool_value", false),
                                    property("ip", "string", "string_value", "127.0.0.22"),
                                    property("port", "uint32", "uint32_value", hoistPort),
                                    property("protocolname", "string", "string_value", "modbus"),
                                    property("areaFloorTable", "string", "string_value",
                                             R"({"Floor1":"1","Floor2":"2"})")});
  }
  return scene;
}

// A hoist that arrives at once: a target code written to 10013/10014 puts
// its layer into 10002 and marks the run ended (10001 = 2, bit 4 of 10008).
class Hoist {
 public:
  explicit Hoist(ModbusTestServer& server) : server_(server) {
    server_.setRegister(Table::HoldingRegisters, kCurrentLayer, 1);
    server_.setRegister(Table::HoldingRegisters, kStatusBits, kNotManual | kRunEnded);
    thread_ = std::thread([this] { loop(); });
  }
  ~Hoist() {
    stop_ = true;
    thread_.join();
  }
  // Every layer a run was sent to, in order.
  std::vector<int> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }

 private:
  void loop() {
    while (!stop_) {
      const uint32_t code = server_.registerValue(Table::HoldingRegisters, kTargetLow) |
                            (static_cast<uint32_t>(server_.registerValue(Table::HoldingRegisters, kTargetHigh)) << 16);
      if (code != 0) {
        const int layer = static_cast<int>(code / 10) - 300000;  // run mode 0
        server_.setRegister(Table::HoldingRegisters, kTargetLow, 0);
        server_.setRegister(Table::HoldingRegisters, kTargetHigh, 0);
        server_.setRegister(Table::HoldingRegisters, kCurrentLayer, static_cast<uint16_t>(layer));
        server_.setRegister(Table::HoldingRegisters, kRunState, 2);
        std::lock_guard<std::mutex> lock(mutex_);
        runs_.push_back(layer);
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  ModbusTestServer& server_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards runs_
  std::vector<int> runs_;
  std::thread thread_;
};

// An I/O module whose input coil follows its output coil.
class DoorModule {
 public:
  explicit DoorModule(ModbusTestServer& server) : server_(server), thread_([this] { loop(); }) {}
  ~DoorModule() {
    stop_ = true;
    thread_.join();
  }
  // The values written to the output coil, in order (true: on).
  std::vector<bool> outputWrites() const {
    std::vector<bool> out;
    for (const auto& r : server_.requests()) {
      if (r.function() == kWriteCoil && r.address() == kDO) out.push_back(r.quantity() == kCoilOn);
    }
    return out;
  }
  // Whether the input has read open at some time.
  bool opened() const { return opened_.load(); }

 private:
  void loop() {
    while (!stop_) {
      const bool on = server_.bit(Table::Coils, kDO);
      server_.setBit(Table::Coils, kDI, on);
      if (on) opened_ = true;
      std::this_thread::sleep_for(20ms);
    }
  }

  ModbusTestServer& server_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

json doorEntry(const e2e::Site& site, const std::string& name) {
  const json status = e2e::robotsStatus(site, "doors");
  if (!status.is_object() || !status.contains("doors") || !status["doors"].is_array()) return nullptr;
  for (const json& door : status["doors"]) {
    if (door.value("name", "") == name) return door;
  }
  return nullptr;
}

std::string currentMap(const e2e::Site& site, const std::string& robot) {
  const json entry = e2e::robotEntry(e2e::robotsStatus(site), robot);
  if (!entry.is_object() || !entry.contains("basic_info")) return "";
  return entry["basic_info"].value("current_map", "");
}

TEST(DeviceAdaptersE2eTest, ARobotPassesARealDoorAndRidesARealHoistToFloor2) {
  ModbusTestServer::Mapping moduleTables;
  moduleTables.coils = {0, 32};
  ModbusTestServer module(moduleTables, "127.0.0.21");
  ASSERT_TRUE(module.start()) << module.error();
  ModbusTestServer::Mapping hoistTables;
  hoistTables.holdingRegisters = {10001, 19};
  ModbusTestServer hoistServer(hoistTables, "127.0.0.22");
  ASSERT_TRUE(hoistServer.start()) << hoistServer.error();
  DoorModule door(module);
  Hoist hoist(hoistServer);

  e2e::Site site;
  // The scene archive a new user-data directory starts from.
  const std::string sceneFile = site.path("real-devices-scene.json");
  writeText(sceneFile, realDevicesScene(module.port(), hoistServer.port()).dump(1));
  const std::string pack = std::string(QLM_SCENE_PACK) + " --scene " + sceneFile + " --maps " + QLM_SOURCE_ROOT +
                           "/assets/demo/maps --model " + QLM_SOURCE_ROOT + "/assets/demo/robot.model --out " +
                           site.path("assets/scene.zip.default") + " > " + site.path("pack.out") + " 2>&1";
  ASSERT_EQ(std::system(pack.c_str()), 0) << readText(site.path("pack.out"));
  // The README's lines, before the closing qlm.initModel().
  const std::string recipe = readmeRecipe();
  ASSERT_NE(recipe.find("VyrDoorAdapter"), std::string::npos) << "no recipe found in the README";
  std::string config = readText(site.path("lua_scripts/Config.lua"));
  const size_t last = config.rfind("qlm.initModel()");
  ASSERT_NE(last, std::string::npos);
  config.insert(last, recipe);
  writeText(site.path("lua_scripts/Config.lua"), config);
  site.storeParams({{"VyrDispatcher", "AutoPark", "bool", "0"},
                    {"VyrDispatcher", "DoorProvider", "string", "VyrDoorAdapter"},
                    {"VyrDispatcher", "LiftProvider", "string", "VyrLiftAdapter"}});
  site.start();
  ASSERT_TRUE(site.waitReady()) << site.output();
  ASSERT_TRUE(e2e::waitFor([&] {
    const json entry = doorEntry(site, "Door-1");
    return entry.is_object() && entry.value("connected", false);
  })) << "Door-1 never reported connected";
  ASSERT_EQ(currentMap(site, "AMR-03"), "floor1");

  const json order = {{"id", "real-b01"},
                      {"vehicle", "AMR-03"},
                      {"complete", true},
                      {"blocks", json::array({{{"blockId", "real-b01-b1"}, {"location", "B-01"}}})}};
  ASSERT_EQ(e2e::postOrder(site, order).value("code", -1), 0);
  std::string seen;
  EXPECT_TRUE(e2e::waitForState(site, "real-b01", "FINISHED", 300s, &seen))
      << "real-b01 is " << seen << "\n" << e2e::orderDetails(site, "real-b01").dump();
  EXPECT_EQ(currentMap(site, "AMR-03"), "floor2");

  // The adapter opened the door through its output coil and closed it once
  // the robot was through; the module's input read open in between.
  EXPECT_TRUE(e2e::waitFor([&] {
    const auto writes = door.outputWrites();
    return writes.size() >= 2 && writes.front() && !writes.back();
  }, 60s));
  ASSERT_FALSE(door.outputWrites().empty());
  EXPECT_TRUE(door.outputWrites().front());
  EXPECT_TRUE(door.opened());
  // The hoist was sent to layer 2 (Floor2) and is there.
  const std::vector<int> runs = hoist.runs();
  EXPECT_FALSE(runs.empty());
  if (!runs.empty()) {
    EXPECT_EQ(runs.back(), 2);
  }
  EXPECT_EQ(hoistServer.registerValue(Table::HoldingRegisters, kCurrentLayer), 2);

  // The order interface's routes reach the same devices. The dispatcher
  // closes a door nobody waits for, so the proof of an opening is the write
  // of the output coil, not a lasting state.
  const size_t before = door.outputWrites().size();
  json reply = e2e::postJson(site, "/callDoor", json::array({{{"name", "Door-1"}, {"state", 1}}}));
  EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
  EXPECT_TRUE(e2e::waitFor([&] {
    const auto writes = door.outputWrites();
    for (size_t i = before; i < writes.size(); ++i) {
      if (writes[i]) return true;
    }
    return false;
  }, 60s)) << site.output();
  reply = e2e::postJson(site, "/callLift", json::array({{{"name", "Lift-1"}, {"target_area", "Floor1"}}}));
  EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
  EXPECT_TRUE(e2e::waitFor(
      [&] { return hoistServer.registerValue(Table::HoldingRegisters, kCurrentLayer) == 1; }, 60s));
  EXPECT_TRUE(site.stop()) << site.output();
}

}  // namespace
