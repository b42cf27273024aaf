// The frame that the simulated lift and the simulated door plug-ins share.
// It keeps the simulated devices of the scene by name with the last command
// each one received, and runs a cycle every kCyclePeriod: it reads the
// scene when it changed, hands each device a new command, steps it, and
// publishes the status of all devices in one message, only when there is
// at least one. Reading the scene resets every simulated device and drops
// those that are no longer simulated.
//
// The devices move on their own time: each cycle advances it by the clock's
// elapsed time times the parameter "SimulationTimeFactor" (1 by default, the
// clock itself), so a simulated site whose robots run faster than the wall
// clock can have its doors and lifts keep pace.
//
// `Derived` (the plug-in class) supplies:
//   kName                       the plug-in's name, the class name of its log lines
//   kKind                       "lift" or "door", in log texts
//   kService                    the name of its command service
//   serviceMethod()             the member function the service runs
//   sceneDevices(scene)         its kind of devices in the scene message
//   fromScene(entry, known)     a device built from a simulated scene entry
//   addStatus(message, device)  the device's entry in the status message
// and `Device` has `run(nowNs)` and `call(command)` (a command other than
// its current one restarts it).
//
// Threads: the cycle runs on the plug-in's run thread, the service on its
// caller's thread, the scene slot on the thread that changed the scene (it
// only raises sceneChanged). `mutex` serialises the service with the
// cycle's step; the status is published after it is released, so a
// subscriber may call the service from its call-back. One lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/signals2/connection.hpp>

#include "core/nplugin.h"
#include "core/param.h"
#include "scene/scene.h"
#include "sim_device/cycle_pacer.h"
#include "sim_device/scene_flag.h"
#include "sim_device/sim_clock.h"
#include "utils/logger/logger.h"

namespace sim_device {

template <typename Derived, typename Device, typename Command, typename Status>
class SimDevicePlugin : public qlm::NPluginInterface {
 public:
  static constexpr std::chrono::milliseconds kCyclePeriod{100};

  // `clock`: the monotonic clock the devices' moves are timed on.
  explicit SimDevicePlugin(SimClock clock) : clock_(std::move(clock)) {}
  // Ends the cycle when it runs and waits until it has left (the host never
  // destroys the plug-in; tests do).
  ~SimDevicePlugin() override {
    sceneConnection_.disconnect();
    pacer_.stop();
  }

  void loadFromConfigFile() override {
    QLM_LOG_AS(function("loadFromConfigFile"), Derived::kName, warning, function("loadFromConfigFile()"));
    this->loadParam(SimulationTimeFactor, "SimulationTimeFactor", 1.0, 0.1, 100.0, "Simulation", "仿真倍速", false);
  }

  // Seconds of the devices' time per second of the clock, taken up by the
  // next cycle.
  qlm::MutableParam<double> SimulationTimeFactor;

  // The status publisher, the service and the scene slot.
  void setSubscriberCallBack() override {
    this->template createPublisher<Status>();
    this->setServiceCallBack(Derived::kService, Derived::serviceMethod());
    sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
        [this](qlm::protocol::vyr::Message_Scene_Changes) { sceneChanged = true; });
  }

  // The cycle, every kCyclePeriod, until the plug-in is destroyed.
  void run() override {
    pacer_.run(kCyclePeriod, [this] { cycle(); }, [](const std::string& why) { cycleFailed(why); });
  }

  // One pass of the cycle: reads the scene when it changed, hands each
  // device a new command, steps it, and publishes the status of all.
  void cycle() {
    Status message;
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Cleared before the reading, so a change during it is read next time.
      if (sceneChanged.exchange(false)) initScene();
      const int64_t now = deviceTime(clock_());
      for (auto& [name, device] : devices) {
        const auto command = commands.find(name);
        if (command != commands.end()) device.call(command->second);
        device.run(now);
      }
      for (const auto& entry : devices) Derived::addStatus(message, entry.second);
      any = !devices.empty();
    }
    if (any) this->publishTopic(message);
  }

 protected:
  // "Class::operation", the Function attribute of the frame's log lines.
  static std::string function(const char* operation) { return std::string(Derived::kName) + "::" + operation; }

  std::mutex mutex;                                   // guards devices and commands
  std::unordered_map<std::string, Device> devices;    // by name
  std::unordered_map<std::string, Command> commands;  // last command received, by device name

 private:
  // Rebuilds `devices` and `commands` from the scene. `mutex` held.
  void initScene() {
    const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
    const auto& entries = Derived::sceneDevices(scene);
    std::unordered_set<std::string> simulated;
    for (const auto& entry : entries) {
      if (lastFlag(entry.property(), "simulate")) simulated.insert(entry.name());
    }
    // A device that left the scene, or is no longer simulated, goes: a real
    // device of the same name is served elsewhere from now on.
    for (auto it = devices.begin(); it != devices.end();) {
      if (simulated.count(it->first)) {
        ++it;
        continue;
      }
      QLM_LOG_AS(function("initScene"), Derived::kName, debug,
                 ::qlm::formatLogArgs(it->first, std::string(" ") + Derived::kKind + " removed."));
      it = devices.erase(it);
    }
    for (const auto& entry : entries) {
      if (!lastFlag(entry.property(), "simulate")) continue;
      const bool known = devices.count(entry.name()) > 0;
      devices.insert_or_assign(entry.name(), Derived::fromScene(entry, known));
    }
    commands.clear();
    for (const auto& entry : devices) commands.emplace(entry.first, Command());
    QLM_LOG_AS(function("initScene"), Derived::kName, info, std::string("initScene Done "));
  }

  // The devices' time at clock time `clockNs`: the first cycle starts it at
  // the clock's value, every later one adds the elapsed clock time times the
  // time factor. `mutex` held.
  int64_t deviceTime(int64_t clockNs) {
    if (!timeStarted_) {
      timeStarted_ = true;
      deviceNs_ = clockNs;
    } else {
      const double factor = SimulationTimeFactor.get();
      const int64_t elapsed = clockNs - lastClockNs_;
      deviceNs_ += factor == 1.0 ? elapsed : static_cast<int64_t>(std::llround(static_cast<double>(elapsed) * factor));
    }
    lastClockNs_ = clockNs;
    return deviceNs_;
  }

  static void cycleFailed(const std::string& why) {
    QLM_LOG_AS(function("cycleFailed"), Derived::kName, error, std::string(Derived::kKind) + " cycle failed: " + why);
  }

  const SimClock clock_;
  bool timeStarted_ = false;  // deviceNs_ and lastClockNs_ are set (`mutex`)
  int64_t deviceNs_ = 0;      // the devices' time at the last cycle
  int64_t lastClockNs_ = 0;   // the clock at the last cycle
  std::atomic<bool> sceneChanged{true};  // the scene is to be read by the next cycle
  CyclePacer pacer_;
  boost::signals2::scoped_connection sceneConnection_;
};

}  // namespace sim_device
