// The simulated door plug-in's service and what the simulated-device frame
// asks of it (see vyr_sim_door.h).
#include "vyr_sim_door.h"

#include <mutex>
#include <utility>

#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_DoorsStatus;

// A call only records the door's command under the shared mutex, and a later cycle takes it up.
// The static functions work at the two ends of that cycle: one builds a fresh door from a scene
// entry, the other writes a door into the outgoing status.
VyrSimDoor::VyrSimDoor(sim_device::SimClock clock) : SimDevicePlugin(std::move(clock)) {}

void VyrSimDoor::CallDoor(const std::string& door, int32_t command) {
  std::lock_guard<std::mutex> lock(mutex);
  QLM_LOG(warning, door, "CallDoor", door, command);
  // A second call before the next cycle replaces the first, and the name is not checked against
  // the known doors.
  commands[door] = command;
}

Door VyrSimDoor::fromScene(const qlm::protocol::vyr::Message_Door& entry, bool known) {
  QLM_LOG_FN(info, "VyrSimDoor::initScene", known ? "addDoor" : "addNewDoor", entry.name());
  return Door(entry.name());
}

void VyrSimDoor::addStatus(Message_DoorsStatus& message, const Door& door) {
  auto* out = message.add_doors();
  out->set_name(door.name);
  out->set_connected(door.connected != 0);
  out->set_door_status(door.doorStatus);
  out->set_in_place(door.inPlace);
}
