// One simulated door: the command it carries out, and the step that moves
// it. Every new command (and a new door, which carries out 0) takes
// `travelTime`; then the door stands open for any command other than 0 and
// closed for 0.
#pragma once

#include <cstdint>
#include <string>

class Door {
 public:
  // Values of `state`.
  static constexpr int32_t kStart = 0;
  static constexpr int32_t kMoving = 2;
  static constexpr int32_t kDone = 4;

  explicit Door(const std::string& doorName) : name(doorName) {}

  // A command other than the one the door carries out starts it again.
  void call(int32_t next) {
    if (next == command) return;
    state = kStart;
    command = next;
  }

  // One step at `nowNs` on the monotonic clock, repeated until the state
  // holds: a door at the start sets off; a move ends in the first step
  // after more than `travelTime`, and the door then stands at the end
  // position of its command. Logs the door's state afterwards.
  void run(int64_t nowNs);

  std::string name;
  uint32_t connected = 1;   // reported as connected (not 0); never changes
  bool doorStatus = false;  // open; kept while the door moves
  bool inPlace = false;     // at the end position of its command
  int32_t command = 0;      // 0 closes, anything else opens
  int32_t state = kStart;
  double travelTime = 10.0;  // seconds
  int64_t startTime = 0;     // nanoseconds on the monotonic clock
};
