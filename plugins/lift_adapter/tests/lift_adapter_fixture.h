// The lift adapter set up as the host sets it up, on short waits, beside a
// recorder of its status topic and a plug-in that calls "CallLift" as the
// dispatcher does; hoists are libmodbus servers holding registers 10001 to
// 10019, which the tests set as a hoist would.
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
#include "vyr_lift_adapter.h"

namespace lift_test {

using Table = device_test::ModbusTestServer::Table;
using LiftEntry = qlm::protocol::vyr::Message_LiftStatus;

inline LiftTiming shortTiming() {
  LiftTiming t;
  using ms = std::chrono::milliseconds;
  t.connectedWait = ms(20);
  t.unconnectedWait = ms(30);
  t.idleWait = ms(20);
  t.runStartWait = ms(5);
  t.carWait = ms(5);
  t.carBackWait = ms(5);
  t.endWaitMode0 = ms(5);
  t.endWaitMode1 = ms(5);
  t.runLimit = std::chrono::minutes(2);
  return t;
}

// A libmodbus server holding the hoist's registers.
inline device_test::ModbusTestServer::Mapping hoistMapping() {
  device_test::ModbusTestServer::Mapping m;
  m.holdingRegisters = {10001, 19};
  return m;
}

inline device_test::Properties liftProperties(const std::string& ip, uint32_t port, const std::string& protocol,
                                              const std::string& areaFloorTable = "") {
  device_test::Properties p = {device_test::textProperty("ip", ip), device_test::numberProperty("port", port),
                               device_test::textProperty("protocolname", protocol)};
  if (!areaFloorTable.empty()) p.push_back(device_test::textProperty("areaFloorTable", areaFloorTable));
  return p;
}

// The areas of the tests' lifts and their floors.
constexpr const char* kAreaFloors = R"({"Floor1":"1","Floor2":"2","Floor3":"3","Roof":"x"})";

// Calls the adapter's service as the dispatcher does.
class Caller : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
  void callLift(const std::string& lift, const std::string& target, int mode) {
    callService<void>("VyrLiftAdapter", "CallLift", lift, target, mode);
  }
  // The dispatcher's own form: a lift and a scene area (or "CLOSEDOOR").
  void callArea(const std::string& lift, const std::string& area) {
    callService<void>("VyrLiftAdapter", "CallLift", lift, area);
  }
};

class LiftAdapterFixture : public ::testing::Test {
 protected:
  void TearDown() override { adapter_.reset(); }

  void start(const device_test::SceneBuilder& scene, const LiftTiming& timing = shortTiming()) {
    std::string error;
    ASSERT_TRUE(scene.apply(error)) << error;
    adapter_ = std::make_unique<VyrLiftAdapter>(timing);
    core_test::setUpPlugin(*adapter_, "VyrLiftAdapter", lua_.get());
    core_test::setUpPlugin(caller_, "VyrDispatcher", lua_.get());
    core_test::setUpPlugin(recorder_, "StatusRecorder", lua_.get());
    recorder_.listenTo<device_test::StatusRecorder::Lifts>(*adapter_);
    adapter_->run();
  }

  // Every entry published for `name`; every message must hold one lift.
  std::vector<LiftEntry> entries(const std::string& name) const {
    std::vector<LiftEntry> out;
    for (const auto& m : recorder_.lifts()) {
      EXPECT_EQ(m.lifts_size(), 1);
      if (m.lifts_size() == 1 && m.lifts(0).name() == name) out.push_back(m.lifts(0));
    }
    return out;
  }

  // Waits until an entry for `name` published after the first `after`
  // satisfies `wanted`.
  template <typename Wanted>
  bool arrives(const std::string& name, Wanted wanted, size_t after = 0) const {
    return qlm_test::waitUntil([&] {
      const auto all = entries(name);
      for (size_t i = after; i < all.size(); ++i) {
        if (wanted(all[i])) return true;
      }
      return false;
    });
  }

  bool logged(const std::string& message) const {
    for (const auto& line : log_.lines()) {
      if (line.message.find(message) != std::string::npos) return true;
    }
    return false;
  }

  // The Function attribute of the first line that reads `message`; empty
  // when there is none.
  std::string functionOf(const std::string& message) const {
    for (const auto& line : log_.lines()) {
      if (line.message == message) return line.function;
    }
    return "";
  }

  qlm_test::LogCapture log_;  // outlives the adapter's threads
  core_test::LuaState lua_;
  Caller caller_;
  device_test::StatusRecorder recorder_;
  std::unique_ptr<VyrLiftAdapter> adapter_;
};

}  // namespace lift_test
