// The simulated lift's step (see lift.h).
#include "lift.h"

#include "sim_device/sim_clock.h"
#include "utils/logger/logger.h"

void Lift::run(int64_t nowNs) {
  int32_t before = state;
  do {
    before = state;
    switch (before) {
      case kIdle:
        if (target != currentArea) {
          state = kTravelling;
          startTime = nowNs;
        } else if (!target.empty()) {
          // Called to the area it stands at (after its door was closed
          // there): no trip, it arrives at once and opens again.
          state = kArrived;
        }
        availability = kNotArrived;
        break;
      case kTravelling:
        if (sim_device::elapsedSeconds(startTime, nowNs) > travelTime) state = kArrived;
        availability = kNotArrived;
        break;
      case kArrived:
        availability = kReady;
        if (target == kCloseDoor) {
          doorOpen = false;
        } else {
          currentArea = target;
          doorOpen = true;
        }
        break;
      default:
        break;
    }
  } while (state != before);
  QLM_LOG(debug, name, "SimLift", state, availability, currentArea, target);
}

std::string Lift::doorText() const {
  if (!hasDoor) return std::string();
  return doorOpen ? "OPEN" : "CLOSE";
}
