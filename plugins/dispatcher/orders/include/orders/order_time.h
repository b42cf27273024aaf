// The clock of order time stamps: the system clock in 100-nanosecond units
// since 1970-01-01 UTC ("ticks"), held in JSON and storage as whole seconds.
#pragma once

#include <chrono>
#include <cstdint>

constexpr int64_t kTicksPerSecond = 10000000;

inline int64_t nowTicks() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

inline int64_t ticksToSeconds(int64_t ticks) { return ticks / kTicksPerSecond; }

inline int64_t nowSeconds() { return ticksToSeconds(nowTicks()); }
