// The dispatcher's steady clock and stopwatches.
#include "stopwatch.h"

#include <atomic>
#include <chrono>

namespace {

int64_t realSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<SteadyClockSource> clockSource{nullptr};

}  // namespace

int64_t steadyNowNs() {
  // Loaded once, so the null test and the call use the same pointer even if it is replaced in
  // between.
  const SteadyClockSource source = clockSource.load();
  return source ? source() : realSteadyNowNs();
}

void setSteadyClockSource(SteadyClockSource source) { clockSource.store(source); }

int64_t wholeMilliseconds(int64_t fromNs, int64_t toNs) { return (toNs - fromNs) / 1000000; }

double elapsedSeconds(Stopwatch& watch) {
  const int64_t now = steadyNowNs();
  if (!watch.started) {
    watch.started = true;
    watch.start = now;
  }
  // 1,234,567,890 ns becomes 1234 ms, then 1.234 s.
  return static_cast<double>(wholeMilliseconds(watch.start, now)) / 1000.0;
}

void resetElapsed(Stopwatch& watch) {
  if (!watch.started) return;
  watch.start = steadyNowNs();
  // The next reading overwrites start, so time between reset and that reading is not counted.
  watch.started = false;
}

// The :: is needed: inside the member, the plain name finds only the member itself, which takes no
// argument.
double Stopwatch::elapsedSeconds() { return ::elapsedSeconds(*this); }

void Stopwatch::reset() { resetElapsed(*this); }
