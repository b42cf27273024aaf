// The waits of the door adapter's polling worker. The plug-in runs with the
// defaults; tests shorten them.
#pragma once

#include <chrono>
#include <cstddef>

struct DoorTiming {
  using ms = std::chrono::milliseconds;
  ms readWait{500};       // before each read of a door's input
  ms reconnectWait{2000};  // before each connect attempt of a door
  ms idleWait{1000};      // a pass without any door (a scene change ends it early)
  size_t maxWaitingCalls = 64;  // "CallDoor" calls that may wait
};
