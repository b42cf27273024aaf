// The simulated lift plug-in's life cycle, cycle, service and scene reading
// (see vyr_sim_lift.h).
#include "vyr_sim_lift.h"

#include <unordered_set>
#include <utility>

#include "scene/scene.h"
#include "sim_device/scene_flag.h"
#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_LiftsStatus;

VyrSimLift::VyrSimLift(sim_device::SimClock clock) : clock_(std::move(clock)) {}

VyrSimLift::~VyrSimLift() {
  sceneConnection_.disconnect();
  pacer_.stop();
}

void VyrSimLift::loadFromConfigFile() { QLM_LOG_RAW(warning, "VyrSimLift::loadFromConfigFile()"); }

void VyrSimLift::setSubscriberCallBack() {
  createPublisher<Message_LiftsStatus>();
  setServiceCallBack(kService, &VyrSimLift::CallSimLift);
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](qlm::protocol::vyr::Message_Scene_Changes) { sceneChanged = true; });
}

void VyrSimLift::run() { pacer_.run(kCyclePeriod, [this] { cycle(); }, &VyrSimLift::cycleFailed); }

void VyrSimLift::cycleFailed(const std::string& why) { QLM_LOG_RAW(error, "lift cycle failed: " + why); }

void VyrSimLift::cycle() {
  Message_LiftsStatus message;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared before the reading, so a change during it is read next time.
    if (sceneChanged.exchange(false)) initScene();
    const int64_t now = clock_();
    for (auto& [name, lift] : lifts) {
      const auto command = commands.find(name);
      if (command != commands.end() && command->second != lift.target) {
        lift.state = Lift::kIdle;
        lift.target = command->second;
      }
      lift.run(now);
    }
    message = status();
  }
  if (message.lifts_size() > 0) publishTopic(message);
}

Message_LiftsStatus VyrSimLift::status() const {
  Message_LiftsStatus message;
  for (const auto& entry : lifts) {
    const Lift& lift = entry.second;
    auto* out = message.add_lifts();
    out->set_name(lift.name);
    out->set_connection_status(lift.connected);
    out->set_available(lift.statusValid);
    out->set_lift_state(lift.availability);
    out->set_lift_current_area(lift.currentArea);
    out->set_doorstatus(lift.doorText());
  }
  return message;
}

void VyrSimLift::CallSimLift(const std::string& lift, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex);
  QLM_LOG(warning, lift, "CallLift", target);
  commands[lift] = target;
}

void VyrSimLift::initScene() {
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  std::unordered_set<std::string> simulated;
  for (const auto& l : scene.lifts()) {
    if (sim_device::lastFlag(l.property(), "simulate")) simulated.insert(l.name());
  }
  // A lift that left the scene, or is no longer simulated, goes: a real
  // lift of the same name is served elsewhere from now on.
  for (auto it = lifts.begin(); it != lifts.end();) {
    if (simulated.count(it->first)) {
      ++it;
      continue;
    }
    QLM_LOG(debug, it->first, " lift removed.");
    it = lifts.erase(it);
  }
  for (const auto& l : scene.lifts()) {
    if (!sim_device::lastFlag(l.property(), "simulate")) continue;
    Lift lift(l.name());
    lift.hasDoor = sim_device::lastFlag(l.property(), "door");
    const bool known = lifts.count(l.name()) > 0;
    QLM_LOG(info, known ? "addLift" : "addNewLift", lift.name, lift.hasDoor);
    lifts.insert_or_assign(l.name(), std::move(lift));
  }
  commands.clear();
  for (const auto& entry : lifts) commands.emplace(entry.first, std::string());
  QLM_LOG_RAW(info, "initScene Done ");
}
