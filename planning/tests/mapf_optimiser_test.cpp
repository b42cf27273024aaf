// Genetic optimiser of the multi-agent planner: its generator, the
// decoding and scoring of candidates, selection, reproducible seeded runs
// (the same with one and with several worker threads), and plans on a
// corridor with a passing bay and on a crossing.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mapf/agent_rules.h"
#include "mapf/error.h"
#include "mapf/genetic_workspace.h"
#include "mapf/population.h"
#include "mapf/random.h"
#include "mapf_fixtures.h"

namespace {

using mapf::Gene;
using mapf::Path;
using mapf_test::Layout;

// A time limit that never ends a test run; generation caps end it.
constexpr double kNoTimeLimit = 1e6;
// The planner's default time limit (seconds) and step limit.
constexpr double kDefaultTimeLimit = 1.2;
constexpr std::size_t kDefaultSteps = 7;

TEST(MapfRandom, SeededGeneratorsRepeatAndStayInRange) {
  mapf::Lcg a;
  mapf::Lcg b;
  a.seed(42);
  b.seed(42);
  EXPECT_EQ(a.state(), b.state());
  for (int i = 0; i < 1000; ++i) {
    const double u = a.uniform();
    ASSERT_EQ(u, b.uniform());
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    for (std::uint64_t bound : {1ULL, 7ULL, 1000000007ULL, 1000000008ULL, 4000000000000ULL}) {
      const std::uint64_t x = a.below(bound);
      ASSERT_EQ(x, b.below(bound));
      ASSERT_LT(x, bound);
    }
  }
  mapf::Lcg c;
  c.seed(43);
  EXPECT_NE(c.state(), a.state());
  // The recurrence itself.
  const std::uint64_t s = c.state();
  EXPECT_EQ(c.step(), (s * 19940117ULL + 2617ULL) % 1000000007ULL);
}

// One agent per task on a corridor, decoded from hand-written genes.
struct DecodeCase {
  const char* what;
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // start, target
  std::vector<std::vector<Gene>> genes;                    // per agent
  std::vector<Path> paths;
  std::uint64_t conflicts;
};

TEST(MapfOptimiser, DecodesGenesIntoPaths) {
  const Layout layout = mapf_test::corridor(10);
  const Gene n = 10;
  const DecodeCase cases[] = {
      {"wait gene N+53 waits 3 steps, N waits none", {{2, 5}}, {{4, n + 53, n}}, {{2, 3, 4, 4, 4, 4}}, 0},
      {"a lone agent that waits first counts as not leaving", {{2, 5}}, {{n + 1, 5}}, {{2, 2, 3, 4, 5}}, 1},
      {"moves expand into network paths", {{0, 9}}, {{3, n, 9}}, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, 0},
      {"on its target: one more move is decoded, then nothing",
       {{4, 4}},
       {{6, 2, 9}},
       {{4, 5, 6, 5, 4, 3, 2}},
       0},
      {"all-empty plan: single points, no conflict", {{0, 5}, {9, 5}}, {{n, n}, {n, n}}, {{0}, {9}}, 0},
      {"only waits: nobody leaves in the first step",
       {{0, 5}, {9, 5}},
       {{n + 1, n}, {n + 2, n}},
       {{0, 0}, {9, 9, 9}},
       1},
      {"head-on on the same point", {{0, 9}, {9, 0}}, {{9, n}, {0, n}}, {}, 1},
  };
  for (const DecodeCase& c : cases) {
    auto agents = mapf_test::makeAgents(layout, c.tasks);
    mapf::Population pop(1, c.genes[0].size(), agents.size(), n);
    for (std::size_t a = 0; a < agents.size(); ++a) {
      for (std::size_t k = 0; k < c.genes[a].size(); ++k) pop.current[0].at(a, k) = c.genes[a][k];
    }
    mapf::Worker worker;
    std::vector<Path> paths;
    double score = 0.0;
    EXPECT_EQ(mapf::fit_decode_core(agents, pop, 0, worker, paths, score), c.conflicts) << c.what;
    if (!c.paths.empty()) {
      EXPECT_EQ(paths, c.paths) << c.what;
    }
    EXPECT_EQ(score >= mapf::kConflictCost, c.conflicts > 0) << c.what;
  }
}

TEST(MapfOptimiser, ScoresPreferReachingTheTargetAndAvoidDefects) {
  const Layout layout = mapf_test::corridor(6);
  const Gene n = 6;
  auto agents = mapf_test::makeAgents(layout, {{0, 5}});
  mapf::set_defect(*agents[0].graph, 3);
  mapf::Population pop(3, 2, 1, n);
  pop.current[0].at(0, 0) = 5;   // straight to the target (over the defect point)
  pop.current[1].at(0, 0) = 3;   // stops on the defect point
  pop.current[2].at(0, 0) = 2;   // stops short
  mapf::Worker worker;
  std::vector<Path> paths;
  double reach = 0.0;
  double defect = 0.0;
  double shortOf = 0.0;
  mapf::fit_decode_core(agents, pop, 0, worker, paths, reach);
  mapf::fit_decode_core(agents, pop, 1, worker, paths, defect);
  mapf::fit_decode_core(agents, pop, 2, worker, paths, shortOf);
  EXPECT_DOUBLE_EQ(reach, 5.0);  // the length
  EXPECT_GT(defect, mapf::kConflictCost);
  EXPECT_GT(shortOf, reach);
  EXPECT_LT(shortOf, mapf::kConflictCost);
}

TEST(MapfOptimiser, ShrinkKeepsHalfWithTheBestFirst) {
  struct Case {
    const char* what;
    std::vector<double> scores;
    std::size_t best;
  };
  const Case cases[] = {
      {"all equal: rank 0 is candidate 0", std::vector<double>(10, 7.0), 0},
      {"a clear best", {9, 8, 7, 6, 5, 4, 3, 2, 1, 0.5}, 9},
  };
  for (const Case& c : cases) {
    mapf::Population pop(5, 1, 1, 4);
    pop.random.seed(7);
    pop.current.resize(10);
    for (std::size_t i = 0; i < 10; ++i) pop.current[i] = mapf::Individual(1, 1, i);
    double best = 0.0;
    mapf::shrink(pop, c.scores, best);
    ASSERT_EQ(pop.current.size(), 5u) << c.what;
    EXPECT_EQ(pop.current[0].at(0, 0), c.best) << c.what;
    EXPECT_DOUBLE_EQ(best, c.scores[c.best]) << c.what;
    EXPECT_EQ(pop.next.size(), 10u) << c.what;
  }
}

TEST(MapfOptimiser, GenerationStepKeepsInactiveAgentsInTheCopies) {
  const Layout layout = mapf_test::corridor(8);
  auto agents = mapf_test::makeAgents(layout, {{0, 7}, {7, 0}});
  mapf::Population pop(29, 7, 2, 8);
  pop.random.seed(3);
  mapf::build_keypoints(agents, pop);
  for (std::size_t u = 0; u < pop.current.size(); ++u) {
    for (std::size_t k = 0; k < 7; ++k) pop.current[u].at(1, k) = 8 + u + k;  // recognisable waits
  }
  const std::vector<mapf::Individual> before = pop.current;
  pop.active = {true, false};
  mapf::generation_step(pop);
  ASSERT_EQ(pop.current.size(), 58u);
  for (std::size_t u = 0; u < 29; ++u) {
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(pop.current[u].at(1, k), before[u].at(1, k)) << u << "," << k;
  }
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(pop.current[57].at(0, k), 8u);  // nobody moves
}

mapf::GeneticWorkspace::Options seeded(std::size_t workers) {
  mapf::GeneticWorkspace::Options options;
  options.workerCount = workers;
  options.seed = 20240611;
  options.generationCap = 40;
  options.parallelThreshold = 0.0;  // score on every worker from the first pass
  return options;
}

// A 6 x 4 grid, 1 m apart, and five agents crossing it.
Layout grid() {
  Layout layout;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) layout.points.emplace_back(x, y);
  }
  for (std::size_t i = 0; i < 24; ++i) {
    if (i % 6 != 5) layout.roads.emplace_back(i, i + 1);
    if (i + 6 < 24) layout.roads.emplace_back(i, i + 6);
  }
  return layout;
}

TEST(MapfOptimiser, SeededRunIsReproducibleWithOneAndManyWorkers) {
  const Layout layout = grid();
  const std::vector<std::pair<std::size_t, std::size_t>> tasks{{0, 23}, {23, 0}, {5, 18}, {18, 5}, {8, 15}};

  auto run = [&](std::size_t workers) {
    auto agents = mapf_test::makeAgents(layout, tasks);
    mapf::GeneticWorkspace optimiser(seeded(workers));
    optimiser(agents, kDefaultSteps, kNoTimeLimit);
    EXPECT_EQ(optimiser.threadsUsed, workers);
    optimiser(agents, kDefaultSteps, kNoTimeLimit);  // a second, warm-started run
    return optimiser;
  };
  const mapf::GeneticWorkspace one = run(1);
  const mapf::GeneticWorkspace again = run(1);
  const mapf::GeneticWorkspace four = run(4);
  const mapf::GeneticWorkspace sixteen = run(16);  // more workers than most machines have processors
  for (const mapf::GeneticWorkspace* other : {&again, &four, &sixteen}) {
    EXPECT_EQ(other->paths, one.paths);
    EXPECT_EQ(other->bestCost, one.bestCost);
    EXPECT_EQ(other->conflicts, one.conflicts);
    EXPECT_EQ(other->generations, one.generations);
    ASSERT_EQ(other->saved.current.size(), one.saved.current.size());
    for (std::size_t u = 0; u < one.saved.current.size(); ++u) EXPECT_TRUE(other->saved.current[u] == one.saved.current[u]);
  }
  EXPECT_EQ(one.generations, 39u);
}

TEST(MapfOptimiser, SpentTimeLimitEndsTheRunInItsFirstGeneration) {
  // The limit is checked before every candidate: a run whose limit is spent
  // scores none of them, however high its generation cap, and still
  // decodes a plan.
  for (const double limit : {0.0, -1.0}) {
    for (const std::size_t workers : {1u, 4u}) {
      auto agents = mapf_test::makeAgents(grid(), {{0, 23}, {23, 0}});
      mapf::GeneticWorkspace::Options options = seeded(workers);
      options.generationCap = 3000;
      mapf::GeneticWorkspace optimiser(options);
      optimiser(agents, kDefaultSteps, limit);
      EXPECT_EQ(optimiser.generations, 0u) << limit << " " << workers;
      ASSERT_EQ(optimiser.paths.size(), 2u);
      EXPECT_EQ(optimiser.paths[0].front(), 0u);
      ASSERT_EQ(optimiser.saved.current.size(), 29u);
      // Worker 0 searched only what decoding the best plan needs.
      mapf::Worker fresh;
      std::vector<Path> paths;
      double score = 0.0;
      mapf::fit_decode_core(agents, optimiser.saved, 0, fresh, paths, score);
      EXPECT_EQ(paths, optimiser.paths);
      EXPECT_EQ(optimiser.workers[0].cache.mainSize(), fresh.cache.mainSize()) << limit << " " << workers;
    }
  }
}

TEST(MapfOptimiser, SingleAgentRunsOneGeneration) {
  auto agents = mapf_test::makeAgents(mapf_test::corridor(5), {{0, 4}});
  mapf::GeneticWorkspace optimiser(seeded(2));
  optimiser(agents, kDefaultSteps, kNoTimeLimit);
  EXPECT_EQ(optimiser.generations, 0u);  // stopped in its first generation
  ASSERT_EQ(optimiser.paths.size(), 1u);
  EXPECT_EQ(optimiser.paths[0].front(), 0u);
  EXPECT_EQ(optimiser.saved.current.size(), 29u);
}

TEST(MapfOptimiser, FailureInAWorkerThreadReachesTheCaller) {
  // The second agent's graph is smaller than the first: genes that name
  // the missing points fail inside the scoring threads.
  auto agents = mapf_test::makeAgents(mapf_test::corridor(40), {{0, 39}, {0, 2}});
  agents[1].graph = mapf_test::makeGraph(mapf_test::corridor(3));
  mapf::GeneticWorkspace optimiser(seeded(4));
  EXPECT_THROW(optimiser(agents, kDefaultSteps, kNoTimeLimit), mapf::MapfError);
}

// Every agent's plan passes its target (a plan may go one move beyond it;
// the planner stops each robot at its target when it hands paths over).
bool reached(const std::vector<mapf::Agent>& agents, const std::vector<Path>& paths) {
  for (std::size_t a = 0; a < agents.size(); ++a) {
    if (std::find(paths[a].begin(), paths[a].end(), agents[a].target) == paths[a].end()) return false;
  }
  return true;
}

struct Scene {
  const char* what;
  Layout layout;
  std::vector<std::pair<std::size_t, std::size_t>> tasks;
};

// Corridor 0..6 with a bay (point 7) 1.5 m beside point 3; two robots
// start at opposite ends and swap ends.
Scene corridorWithBay() {
  Scene scene{"corridor with a passing bay", mapf_test::corridor(7), {{0, 6}, {6, 0}}};
  scene.layout.points.emplace_back(3.0, 1.5);
  scene.layout.roads.emplace_back(3, 7);
  return scene;
}

// A crossing at point 0 with arms of four points (1 m apart) to the west,
// north, east and south. Two robots queue on the west arm heading east,
// two on the north arm heading south.
Scene crossing() {
  Scene scene{"four robots on a crossing", {}, {}};
  Layout& layout = scene.layout;
  layout.points.emplace_back(0.0, 0.0);
  const double dirs[4][2] = {{-1, 0}, {0, 1}, {1, 0}, {0, -1}};  // W N E S
  for (const auto& d : dirs) {
    for (int k = 1; k <= 4; ++k) {
      layout.points.emplace_back(d[0] * k, d[1] * k);
      const std::size_t id = layout.points.size() - 1;
      layout.roads.emplace_back(k == 1 ? 0 : id - 1, id);
    }
  }
  auto arm = [](std::size_t dir, std::size_t k) { return 1 + dir * 4 + (k - 1); };
  scene.tasks = {{arm(0, 2), arm(2, 4)}, {arm(0, 3), arm(2, 3)}, {arm(1, 2), arm(3, 4)}, {arm(1, 3), arm(3, 3)}};
  return scene;
}

TEST(MapfOptimiser, PlansWithinTheDefaultTimeLimitAreConflictFree) {
  for (const Scene& scene : {corridorWithBay(), crossing()}) {
    auto agents = mapf_test::makeAgents(scene.layout, scene.tasks);
    mapf::GeneticWorkspace optimiser;
    optimiser(agents, kDefaultSteps, kDefaultTimeLimit);
    EXPECT_LT(optimiser.bestCost, mapf::kConflictCost) << scene.what;
    EXPECT_EQ(optimiser.conflicts, 0u) << scene.what;
    EXPECT_TRUE(mapf_test::keepsApart(optimiser.paths)) << scene.what;
  }
}

TEST(MapfOptimiser, ConvergedPlansBringEveryRobotToItsTarget) {
  for (const Scene& scene : {corridorWithBay(), crossing()}) {
    auto agents = mapf_test::makeAgents(scene.layout, scene.tasks);
    mapf::GeneticWorkspace::Options options = seeded(1);
    options.generationCap = 3000;
    mapf::GeneticWorkspace optimiser(options);
    optimiser(agents, kDefaultSteps, kNoTimeLimit);
    EXPECT_EQ(optimiser.conflicts, 0u) << scene.what;
    EXPECT_TRUE(mapf_test::keepsApart(optimiser.paths)) << scene.what;
    EXPECT_TRUE(reached(agents, optimiser.paths)) << scene.what;
  }
}

}  // namespace
