// The simulated devices' clock (see sim_clock.h).
#include "sim_device/sim_clock.h"

#include <chrono>

namespace sim_device {

// Trip times come from steady-clock differences, which wall-clock changes cannot disturb.
int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double elapsedSeconds(int64_t startNs, int64_t nowNs) {
  // Integer division drops the part below a millisecond: 3000999999 ns gives 3.0 s.
  const int64_t wholeMs = (nowNs - startNs) / 1000000;
  return static_cast<double>(wholeMs) / 1000.0;
}

}  // namespace sim_device
