// The clock of the simulated devices: a monotonic time in nanoseconds,
// read through a function so that the plug-ins run on the steady clock and
// their tests on a clock they step by hand.
#pragma once

#include <cstdint>
#include <functional>

namespace sim_device {

using SimClock = std::function<int64_t()>;

// The steady clock in nanoseconds.
int64_t steadyNanoseconds();

// Seconds from `startNs` to `nowNs`, counted in whole milliseconds (the
// remainder is dropped), so a trip of 3.0 s ends only once 3001 ms have
// passed.
double elapsedSeconds(int64_t startNs, int64_t nowNs);

}  // namespace sim_device
