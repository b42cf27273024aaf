// The dispatcher's steady clock and its stopwatches.
//
// Every monotonic time the dispatcher reads (the pass's time-cost probe,
// EasyTimeLogger, the robots' wait and idle stopwatches, the door and lift
// call gates) comes from steadyNowNs(), so that tests can replace the clock
// and advance it instead of sleeping. Durations are whole milliseconds: a
// difference in nanoseconds divided by 1,000,000, the fraction dropped.
#pragma once

#include <cstdint>

// A source of steady-clock nanoseconds.
using SteadyClockSource = int64_t (*)();

// The steady clock in nanoseconds (std::chrono::steady_clock unless a test
// replaced it).
int64_t steadyNowNs();
// Replaces the clock; null restores the real one. Meant for tests, set
// while no dispatcher thread runs.
void setSteadyClockSource(SteadyClockSource source);
// Whole milliseconds from `fromNs` to `toNs`.
int64_t wholeMilliseconds(int64_t fromNs, int64_t toNs);

// A stopwatch: started on its first reading.
struct Stopwatch {
  int64_t start = 0;  // steady-clock nanoseconds
  bool started = false;

  double elapsedSeconds();
  void reset();
};

// When the stopwatch is not started it starts now; the whole milliseconds
// since its start, in seconds (0.0 right after starting).
double elapsedSeconds(Stopwatch& watch);
// A started stopwatch gets start := now and is marked not started, so the
// next reading starts it afresh.
void resetElapsed(Stopwatch& watch);
