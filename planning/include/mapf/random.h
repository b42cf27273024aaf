// The planner's own pseudo-random generator: a linear congruential
// generator modulo 1000000007 with uniform reals and unbiased bounded
// integers, used by the optimiser, its populations, its workers and the
// point graphs. Reseeding takes its entropy from a thread-safe source, or
// from a given seed so that a run can be reproduced.
#pragma once

#include <chrono>
#include <cstdint>

namespace mapf {

class Lcg {
 public:
  static constexpr std::uint64_t kModulus = 1000000007ULL;
  static constexpr std::uint64_t kMultiplier = 19940117ULL;
  static constexpr std::uint64_t kIncrement = 2617ULL;
  // Bound of the integers drawn by reinit and by the discards of a reseed.
  static constexpr std::uint64_t kWideBound = 1000000008ULL;

  // Both time stamps are taken now and the generator is reseeded.
  Lcg();

  // One step of the recurrence; the new state, 0 ... kModulus - 1.
  std::uint64_t step();
  // Uniform real in [0, 1) from two steps.
  double uniform();
  // Uniform integer in [0, bound) by rejection; 0 for a bound of 0.
  std::uint64_t below(std::uint64_t bound);

  // Fresh state from the process's entropy source and the seconds elapsed
  // since the reference time, then a random number (below 107) of draws
  // discarded. Safe to call from any thread.
  void reseed();
  // Deterministic form of reseed: the same seed always gives the same
  // state and the same number of discarded draws.
  void seed(std::uint64_t seed);

  // Seconds since construction (the record's stopwatch).
  double elapsed() const;
  std::uint64_t state() const { return state_; }
  std::uint64_t discarded() const { return discarded_; }

 private:
  using Clock = std::chrono::steady_clock;

  void reseedFrom(std::uint64_t base, double seconds, std::uint64_t discards);

  Clock::time_point started_;
  Clock::time_point reference_;
  std::uint64_t discarded_ = 0;
  std::uint64_t state_ = 0;
};

// A random 64-bit value from a per-thread generator seeded from the
// system's random device; never shared between threads.
std::uint64_t entropy();

// A well-mixed 64-bit value derived from a seed and a stream number, so
// that every generator of a seeded run gets its own reproducible seed.
std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream);

}  // namespace mapf
