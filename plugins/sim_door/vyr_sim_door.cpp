// The simulated door plug-in's life cycle, cycle, service and scene reading
// (see vyr_sim_door.h).
#include "vyr_sim_door.h"

#include <unordered_set>
#include <utility>

#include "scene/scene.h"
#include "sim_device/scene_flag.h"
#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_DoorsStatus;

VyrSimDoor::VyrSimDoor(sim_device::SimClock clock) : clock_(std::move(clock)) {}

VyrSimDoor::~VyrSimDoor() {
  sceneConnection_.disconnect();
  pacer_.stop();
}

void VyrSimDoor::loadFromConfigFile() { QLM_LOG_RAW(warning, "VyrSimDoor::loadFromConfigFile()"); }

void VyrSimDoor::setSubscriberCallBack() {
  createPublisher<Message_DoorsStatus>();
  setServiceCallBack(kService, &VyrSimDoor::CallDoor);
  sceneConnection_ = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](qlm::protocol::vyr::Message_Scene_Changes) { sceneChanged = true; });
}

void VyrSimDoor::run() { pacer_.run(kCyclePeriod, [this] { cycle(); }, &VyrSimDoor::cycleFailed); }

void VyrSimDoor::cycleFailed(const std::string& why) { QLM_LOG_RAW(error, "door cycle failed: " + why); }

void VyrSimDoor::cycle() {
  Message_DoorsStatus message;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared before the reading, so a change during it is read next time.
    if (sceneChanged.exchange(false)) initScene();
    const int64_t now = clock_();
    for (auto& [name, door] : doors) {
      const auto command = commands.find(name);
      if (command != commands.end() && command->second != door.command) {
        door.state = Door::kStart;
        door.command = command->second;
      }
      door.run(now);
    }
    message = status();
  }
  if (message.doors_size() > 0) publishTopic(message);
}

Message_DoorsStatus VyrSimDoor::status() const {
  Message_DoorsStatus message;
  for (const auto& entry : doors) {
    const Door& door = entry.second;
    auto* out = message.add_doors();
    out->set_name(door.name);
    out->set_connected(door.connected != 0);
    out->set_door_status(door.doorStatus);
    out->set_in_place(door.inPlace);
  }
  return message;
}

void VyrSimDoor::CallDoor(const std::string& door, int32_t command) {
  std::lock_guard<std::mutex> lock(mutex);
  QLM_LOG(warning, door, "CallDoor", door, command);
  commands[door] = command;
}

void VyrSimDoor::initScene() {
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  std::unordered_set<std::string> simulated;
  for (const auto& d : scene.doors()) {
    if (sim_device::lastFlag(d.property(), "simulate")) simulated.insert(d.name());
  }
  // A door that left the scene, or is no longer simulated, goes: a real
  // door of the same name is served elsewhere from now on.
  for (auto it = doors.begin(); it != doors.end();) {
    if (simulated.count(it->first)) {
      ++it;
      continue;
    }
    QLM_LOG(debug, it->first, " door removed.");
    it = doors.erase(it);
  }
  for (const auto& d : scene.doors()) {
    if (!sim_device::lastFlag(d.property(), "simulate")) continue;
    const bool known = doors.count(d.name()) > 0;
    QLM_LOG(info, known ? "addDoor" : "addNewDoor", d.name());
    doors.insert_or_assign(d.name(), Door(d.name()));
  }
  commands.clear();
  for (const auto& entry : doors) commands.emplace(entry.first, 0);
  QLM_LOG_RAW(info, "initScene Done ");
}
