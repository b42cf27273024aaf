// The waits of the lift adapter: its polling worker's per-driver waits and
// the hoist run sequence's polling steps and time limit. The plug-in runs
// with the defaults; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>

struct LiftTiming {
  using ms = std::chrono::milliseconds;
  ms connectedWait{2000};    // before each status query of a connected driver
  ms unconnectedWait{3000};  // before each connect attempt
  ms idleWait{1000};         // a pass without any driver (a scene change ends it early)
  // Hoist run sequence.
  ms runStartWait{500};      // after the target code (mode 0) or 10016 := 1 (mode 1)
  ms carWait{200};           // between looks at Hoist_car before the run (mode 1)
  ms carBackWait{100};       // between looks at Hoist_car after the target code (mode 1)
  ms endWaitMode0{200};      // between reads of the run state, mode 0
  ms endWaitMode1{100};      // between reads of the run state, mode 1
  ms runLimit{std::chrono::minutes(10)};  // a run still waiting after this ends with a warning
  // Calls that may wait for one lift while its current call runs.
  size_t maxWaitingCalls = 16;
};
