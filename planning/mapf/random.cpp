// The planner's linear congruential generator and its seed sources.
#include "mapf/random.h"

#include <random>

namespace mapf {

namespace {

constexpr std::uint64_t kModulus = Lcg::kModulus;
constexpr std::uint64_t kSquare = kModulus * kModulus;
// Reseeding adds this many ticks per elapsed second to the base value.
constexpr double kTicksPerSecond = 1e7;
// A reseed discards fewer than this many draws.
constexpr std::uint64_t kDiscardBound = 107;
// The base value of a reseed is a non-negative 31-bit integer.
constexpr std::uint64_t kBaseMask = 0x7fffffffULL;

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::mt19937_64 makeThreadSource() {
  std::uint64_t seed = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (...) {
    // No random device: the clock alone still differs between threads and runs.
  }
  return std::mt19937_64(splitmix(seed));
}

}  // namespace

std::uint64_t entropy() {
  thread_local std::mt19937_64 source = makeThreadSource();
  return source();
}

std::uint64_t mixSeed(std::uint64_t seed, std::uint64_t stream) {
  return splitmix(splitmix(seed) ^ splitmix(stream + 0x632be59bd9b4e019ULL));
}

Lcg::Lcg() : started_(Clock::now()), reference_(started_) { reseed(); }

std::uint64_t Lcg::step() {
  state_ = (state_ * kMultiplier + kIncrement) % kModulus;
  return state_;
}

double Lcg::uniform() {
  const double d0 = static_cast<double>(step());
  const double d1 = static_cast<double>(step());
  const double m = static_cast<double>(kModulus);
  const double u = (d0 + d1 * m) / (m * m);
  // Rounding can reach 1.0 for the very largest combinations.
  return u < 1.0 ? u : 0.0;
}

std::uint64_t Lcg::below(std::uint64_t bound) {
  if (bound == 0) return 0;
  if (bound <= kModulus) {
    const std::uint64_t limit = kModulus - kModulus % bound;
    std::uint64_t x = step();
    while (x >= limit) x = step();
    return x % bound;
  }
  // Bounds beyond one step combine two steps (range kModulus squared).
  // Larger bounds than that do not occur in the planner; they are served
  // from the same range.
  const std::uint64_t limit = bound <= kSquare ? kSquare - kSquare % bound : kSquare;
  std::uint64_t x = step() + step() * kModulus;
  while (x >= limit) x = step() + step() * kModulus;
  return x % bound;
}

void Lcg::reseedFrom(std::uint64_t base, double seconds, std::uint64_t discards) {
  state_ = static_cast<std::uint64_t>(static_cast<double>(base) + seconds * kTicksPerSecond) % kModulus;
  for (std::uint64_t i = 0; i < discards; ++i) below(kWideBound);
  discarded_ += discards;
}

void Lcg::reseed() {
  const double seconds = std::chrono::duration<double>(Clock::now() - reference_).count();
  const std::uint64_t base = entropy() & kBaseMask;
  reseedFrom(base, seconds, entropy() % kDiscardBound);
}

void Lcg::seed(std::uint64_t seed) {
  reseedFrom(mixSeed(seed, 1) & kBaseMask, 0.0, mixSeed(seed, 2) % kDiscardBound);
}

double Lcg::elapsed() const { return std::chrono::duration<double>(Clock::now() - started_).count(); }

}  // namespace mapf
