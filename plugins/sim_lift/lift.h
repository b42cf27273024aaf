// One simulated lift: where it stands, where it was sent, its door, and the
// step that moves it. A trip takes `travelTime`; on arrival the lift stands
// at its target with its door open, or, for the target "CLOSEDOOR", stays
// where it is and closes its door. A lift called to the area it stands at
// arrives there at once, with its door open.
#pragma once

#include <cstdint>
#include <string>

class Lift {
 public:
  // The target that closes the door instead of moving the lift.
  static constexpr const char* kCloseDoor = "CLOSEDOOR";
  // Values of `state`.
  static constexpr int32_t kIdle = 0;
  static constexpr int32_t kTravelling = 2;
  static constexpr int32_t kArrived = 4;
  // Values of `availability`.
  static constexpr uint32_t kNotArrived = 1;
  static constexpr uint32_t kReady = 2;

  explicit Lift(const std::string& liftName) : name(liftName) {}

  // A target other than the current one makes the lift idle with it, so
  // that the next step sets off.
  void call(const std::string& next) {
    if (next == target) return;
    state = kIdle;
    target = next;
  }

  // One step at `nowNs` on the monotonic clock, repeated until the state
  // holds: an idle lift whose target is not where it stands sets off, one
  // whose target is where it stands has arrived; a trip ends in the first
  // step after more than `travelTime`; an arrived lift stands at its target
  // with its door open (or closes its door).
  // Logs the lift's state afterwards.
  void run(int64_t nowNs);

  // "OPEN" or "CLOSE" for a lift with a door, "" without one.
  std::string doorText() const;

  std::string name;
  uint32_t connected = 1;               // reported as connection_status; never changes
  uint32_t availability = kNotArrived;  // reported as lift_state
  bool statusValid = true;              // reported as available; never changes
  std::string currentArea;
  int32_t state = kIdle;
  std::string target;
  double travelTime = 3.0;  // seconds
  bool doorOpen = false;
  bool hasDoor = false;
  int64_t startTime = 0;  // nanoseconds on the monotonic clock
};
