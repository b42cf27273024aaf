// The door adapter set up as the host sets it up, on short waits, beside a
// recorder of its status topic and a plug-in that calls "CallDoor" as the
// dispatcher does; I/O modules are libmodbus servers with input coil 0 and
// output coil 16.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "support/modbus_test_server.h"
#include "support/scene_builder.h"
#include "support/status_recorder.h"
#include "vyr_door_adapter.h"

namespace door_test {

using Table = device_test::ModbusTestServer::Table;
using Doors = device_test::StatusRecorder::Doors;
using DoorEntry = qlm::protocol::vyr::Message_DoorStatus;

constexpr uint16_t kDI = 0;
constexpr uint16_t kDO = 16;

inline DoorTiming shortTiming() {
  DoorTiming t;
  t.readWait = std::chrono::milliseconds(5);
  t.reconnectWait = std::chrono::milliseconds(20);
  t.idleWait = std::chrono::milliseconds(20);
  return t;
}

inline device_test::ModbusTestServer::Mapping moduleMapping() {
  device_test::ModbusTestServer::Mapping m;
  m.coils = {0, 32};
  return m;
}

inline device_test::Properties doorProperties(uint16_t port) {
  return {device_test::textProperty("ip", "127.0.0.1"), device_test::numberProperty("port", port),
          device_test::numberProperty("DI", kDI), device_test::numberProperty("DO", kDO)};
}

// Calls the adapter's service as the dispatcher does.
class Caller : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
  void callDoor(const std::string& door, int mode) { callService<void>("VyrDoorAdapter", "CallDoor", door, mode); }
};

class DoorAdapterFixture : public ::testing::Test {
 protected:
  void TearDown() override { adapter_.reset(); }

  void start(const device_test::SceneBuilder& scene) {
    std::string error;
    ASSERT_TRUE(scene.apply(error)) << error;
    adapter_ = std::make_unique<VyrDoorAdapter>(shortTiming());
    core_test::setUpPlugin(*adapter_, "VyrDoorAdapter", lua_.get());
    core_test::setUpPlugin(caller_, "VyrDispatcher", lua_.get());
    core_test::setUpPlugin(recorder_, "StatusRecorder", lua_.get());
    recorder_.listenTo<Doors>(*adapter_);
    adapter_->run();
  }

  // The entry of `name` in a message, null when it has none.
  static const DoorEntry* find(const Doors& doors, const std::string& name) {
    for (const auto& d : doors.doors()) {
      if (d.name() == name) return &d;
    }
    return nullptr;
  }

  // Waits until a message published after the first `after` satisfies
  // `wanted`.
  template <typename Wanted>
  bool arrives(Wanted wanted, size_t after = 0) const {
    return qlm_test::waitUntil([&] {
      const auto all = recorder_.doors();
      for (size_t i = after; i < all.size(); ++i) {
        if (wanted(all[i])) return true;
      }
      return false;
    });
  }
  bool connected(const std::string& name, size_t after = 0) const {
    return arrives(
        [&](const Doors& d) {
          const DoorEntry* e = find(d, name);
          return e && e->connected();
        },
        after);
  }

  size_t count(const std::string& message) const {
    size_t n = 0;
    for (const auto& line : log_.lines()) n += line.message == message ? 1 : 0;
    return n;
  }

  qlm_test::LogCapture log_;  // outlives the adapter's threads
  core_test::LuaState lua_;
  Caller caller_;
  device_test::StatusRecorder recorder_;
  std::unique_ptr<VyrDoorAdapter> adapter_;
};

}  // namespace door_test
