// The simulated lift plug-in's service and what the simulated-device frame
// asks of it (see vyr_sim_lift.h).
#include "vyr_sim_lift.h"

#include <mutex>
#include <utility>

#include "sim_device/scene_flag.h"
#include "utils/logger/logger.h"

using qlm::protocol::vyr::Message_LiftsStatus;

// Calls leave a target for the cycle under the shared mutex, scene entries become new idle lifts,
// and each lift is written out as one status entry.
VyrSimLift::VyrSimLift(sim_device::SimClock clock) : SimDevicePlugin(std::move(clock)) {}

void VyrSimLift::CallSimLift(const std::string& lift, const std::string& target) {
  std::lock_guard<std::mutex> lock(mutex);
  QLM_LOG(warning, lift, "CallLift", target);
  commands[lift] = target;
}

Lift VyrSimLift::fromScene(const qlm::protocol::vyr::Message_Lift& entry, bool known) {
  Lift lift(entry.name());
  // Decides what the door text can be: without the flag the lift reports an empty text even after
  // it has arrived.
  lift.hasDoor = sim_device::lastFlag(entry.property(), "door");
  QLM_LOG_FN(info, "VyrSimLift::initScene", known ? "addLift" : "addNewLift", lift.name, lift.hasDoor);
  return lift;
}

void VyrSimLift::addStatus(Message_LiftsStatus& message, const Lift& lift) {
  auto* out = message.add_lifts();
  out->set_name(lift.name);
  out->set_connection_status(lift.connected);
  out->set_available(lift.statusValid);
  // The reported state is the availability, not the internal state: a travelling lift (state 2)
  // reports 1, an arrived one (state 4) reports 2.
  out->set_lift_state(lift.availability);
  out->set_lift_current_area(lift.currentArea);
  out->set_doorstatus(lift.doorText());
}
