// The simulated door's step (see door.h).
#include "door.h"

#include "sim_device/sim_clock.h"
#include "utils/logger/logger.h"

void Door::run(int64_t nowNs) {
  int32_t before = state;
  do {
    before = state;
    switch (before) {
      case kStart:
        state = kMoving;
        startTime = nowNs;
        inPlace = false;
        break;
      case kMoving:
        // Strictly greater: exactly 10 s into a default move the door is still moving. Once done,
        // the loop's next pass sets both flags in the same call.
        if (sim_device::elapsedSeconds(startTime, nowNs) > travelTime) state = kDone;
        inPlace = false;
        break;
      case kDone:
        // Both flags take one value: command 5 gives true for both, command 0 false, so a closed
        // door reports inPlace false.
        inPlace = doorStatus = (command != 0);
        break;
      default:
        break;
    }
  } while (state != before);
  QLM_LOG(debug, name, "SimDoor", state, doorStatus, inPlace);
}
