// Individuals and populations of the genetic optimiser.
#include "mapf/population.h"

#include "mapf/error.h"

namespace mapf {

namespace {
constexpr int kIndexCheck = 430;
constexpr const char* kIndexName = "operator []";
constexpr int kReinitCheck = 455;
constexpr double kHalf = 0.5;
}  // namespace

// All agents share one flat array of agents * steps genes, each set to fill.
Individual::Individual(std::size_t agents, std::size_t steps, Gene fill)
    : genes_(agents * steps, fill), steps_(steps) {}

// next has room for twice as many individuals as current. Every gene starts as pointCount, one
// past the last point index, and modulus is twice the point count, so genes drawn below it can
// also exceed the point indices.
Population::Population(std::size_t size, std::size_t steps_, std::size_t agents_, std::size_t pointCount_)
    : modulus(2 * static_cast<std::uint64_t>(pointCount_)),
      steps(steps_),
      agents(agents_),
      pointCount(pointCount_),
      current(size, Individual(agents_, steps_, pointCount_)),
      next(2 * size, Individual(agents_, steps_, pointCount_)),
      active(agents_, true) {}

Individual& Population::operator[](std::size_t i) {
  if (i >= current.size()) fail(kIndexName, kIndexCheck);
  return current[i];
}

const Individual& Population::operator[](std::size_t i) const {
  if (i >= current.size()) fail(kIndexName, kIndexCheck);
  return current[i];
}

// With both lists filled, the odds are 1/2 for a key point, 1/4 for a target, 1/8 for any value
// below modulus and 1/8 for pointCount. If either list is empty, the result is pointCount and no
// random number is used.
Gene Population::randomGene() {
  if (keyPoints.empty() || targets.empty()) return pointCount;
  if (random.uniform() < kHalf) return keyPoints[random.below(keyPoints.size())];
  if (random.uniform() < kHalf) return targets[random.below(targets.size())];
  if (random.uniform() < kHalf) return random.below(modulus);
  return pointCount;
}

void reinit(Population& population, std::size_t i) {
  if (i >= population.current.size()) fail("reinit", kReinitCheck);
  Individual& individual = population.current[i];
  for (std::size_t a = 0; a < individual.agents(); ++a) {
    Gene* genes = individual.row(a);
    for (std::size_t k = 0; k < individual.steps(); ++k) {
      const Gene g = population.random.below(Lcg::kWideBound);
      // With 5 points modulus is 10, so a draw of 27 becomes gene 7. The zero test avoids a
      // division by zero when there are no points.
      genes[k] = population.modulus == 0 ? g : g % population.modulus;
    }
  }
}

}  // namespace mapf
