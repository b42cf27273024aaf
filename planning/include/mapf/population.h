// Candidate plans of the genetic optimiser. An individual holds `steps`
// genes per agent; a gene below the point count N moves the agent to that
// point, a gene of N or more waits (gene - N) mod 50 steps, N itself being
// the empty gene. A population holds its individuals, the candidate
// buffer, the agents still planned and the pools random genes come from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mapf/random.h"

namespace mapf {

using Gene = std::uint64_t;

class Individual {
 public:
  Individual() = default;
  Individual(std::size_t agents, std::size_t steps, Gene fill);

  std::size_t agents() const { return steps_ == 0 ? 0 : genes_.size() / steps_; }
  std::size_t steps() const { return steps_; }
  // The genes of agent a (steps() of them).
  Gene* row(std::size_t a) { return genes_.data() + a * steps_; }
  const Gene* row(std::size_t a) const { return genes_.data() + a * steps_; }
  Gene& at(std::size_t a, std::size_t k) { return genes_[a * steps_ + k]; }
  Gene at(std::size_t a, std::size_t k) const { return genes_[a * steps_ + k]; }

  bool operator==(const Individual& o) const { return steps_ == o.steps_ && genes_ == o.genes_; }

 private:
  std::vector<Gene> genes_;
  std::size_t steps_ = 0;
};

class Population {
 public:
  // An empty population (no individuals, all counts 0).
  Population() = default;
  // `size` individuals in current, 2 x size in next, every gene empty,
  // every agent active, empty pools, a reseeded generator.
  Population(std::size_t size, std::size_t steps, std::size_t agents, std::size_t pointCount);

  // Individual i of current; throws "operator []" when out of range.
  Individual& operator[](std::size_t i);
  const Individual& operator[](std::size_t i) const;

  bool isActive(std::size_t agent) const { return agent < active.size() && active[agent]; }

  // A random gene: a key point (1/2), a target (1/4), any value below
  // modulus (1/8) or the empty gene (1/8); the empty gene when either
  // pool is empty.
  Gene randomGene();

  std::uint64_t modulus = 0;     // 2 x pointCount, the range of random genes
  std::size_t steps = 0;         // genes per agent
  std::size_t agents = 0;        // agent count
  std::uint64_t pointCount = 0;  // N, also the empty gene
  Lcg random;
  std::vector<Individual> current;
  std::vector<Individual> next;
  std::vector<bool> active;          // one bit per agent
  std::vector<std::size_t> keyPoints;  // points on and near the shortest paths
  std::vector<std::size_t> targets;    // the agents' targets in agent order
};

// Every gene of individual i := a uniform integer below 1000000008, mod
// modulus. Throws "reinit" when i is out of range.
void reinit(Population& population, std::size_t i);

}  // namespace mapf
