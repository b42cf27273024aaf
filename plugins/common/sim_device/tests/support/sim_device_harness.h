// Test set-up of a simulated device plug-in (VyrSimLift, VyrSimDoor): the
// plug-in on a clock the test sets by hand, set up as the host sets it up
// beside the device status recorder, which listens to its status topic and
// calls its service through the framework. Scenes go through the scene
// builder; the test runs the cycle itself with cycleAt(), or starts the
// plug-in's own cycle and moves the clock with setClock().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "support/scene_builder.h"
#include "support/status_recorder.h"

namespace sim_device_test {

using namespace std::chrono_literals;
using Nanos = std::chrono::nanoseconds;

template <typename Plugin, typename Status>
class SimDeviceHarness {
 public:
  explicit SimDeviceHarness(const std::string& pluginName) : name_(pluginName), plugin([this] { return now_.load(); }) {
    core_test::setUpPlugin(recorder, "StatusRecorder", lua_.get());
    core_test::setUpPlugin(plugin, name_, lua_.get());
    recorder.listenTo<Status>(plugin);
  }

  // Puts the scene into the scene store (the plug-in hears of it there).
  void applyScene(const device_test::SceneBuilder& scene) {
    std::string error;
    ASSERT_TRUE(scene.apply(error)) << error;
  }

  void setClock(Nanos at) { now_ = at.count(); }

  // One cycle with the clock at `at`.
  void cycleAt(Nanos at) {
    setClock(at);
    plugin.cycle();
  }

  // Calls the plug-in's service from another plug-in, as the dispatcher does.
  template <typename... Args>
  void call(const std::string& service, const Args&... args) {
    recorder.callService(name_, service, args...);
  }

  const std::string& name() const { return name_; }
  lua_State* lua() const { return lua_.get(); }

 private:
  const std::string name_;
  core_test::LuaState lua_;
  std::atomic<int64_t> now_{0};

 public:
  // Declared before the plug-in, so the plug-in (and its cycle) ends first.
  device_test::StatusRecorder recorder;
  Plugin plugin;
};

// A subscriber of Status that runs `onStatus` inside its call-back, on the
// publishing thread (set before it is connected).
template <typename Status>
class StatusProbe : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override { setTopicCallBack<Status>(&StatusProbe::onMessage, this); }
  void run() override {}

  std::function<void(const Status&)> onStatus;

 private:
  void onMessage(google::protobuf::Message* message) {
    if (onStatus) onStatus(static_cast<const Status&>(*message));
  }
};

}  // namespace sim_device_test
