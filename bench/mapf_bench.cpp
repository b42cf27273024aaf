// Genetic multi-agent path optimiser on generated warehouse-like grids:
// aisles every third row, cross aisles every fifth column, points 1 m
// apart. Every run uses the planner's default limits (7 steps, 1.2 s) and
// reports:
//   success      1 when the plan is valid (cost at most 1e8, no conflicts)
//   cost         the best plan's score
//   conflicts    conflicts of the best plan
//   generations  generations run
//   wall_s       seconds the optimiser took
//   threads      scoring threads of the last pass
// BM_MapfWarehouse: 5, 20 and 50 robots with random distinct starts and
//   targets, on one scoring thread and on all the machine offers.
// BM_MapfLargeSite: 50 robots on sites of about 10,000, 30,000 and 90,000
//   points on all threads; also over_s (the most a run took beyond the
//   limit) and round_s (the longest scoring pass, one generation, in
//   those runs): over_s must stay below round_s.
// BM_MapfThreadGain: 20 and 50 robots, the same seeds on one thread and on
//   all; gain = generations on all threads / generations on one. Also
//   gain_capped: the same seeded run of a fixed number of generations
//   without a time limit, its time on one thread / on all (a figure that
//   does not depend on where the limit falls), and same_plan: 1 when those
//   two runs gave the same plan.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "mapf/agent.h"
#include "mapf/genetic_workspace.h"
#include "mapf/point_graph.h"

namespace {

constexpr std::size_t kSteps = 7;
constexpr double kTimeLimit = 1.2;
constexpr int kAisleEvery = 3;
constexpr int kCrossEvery = 5;
// The thread gain's capped runs.
constexpr std::size_t kCappedGenerations = 100;
constexpr std::uint64_t kCappedSeed = 20261214;
constexpr double kNoLimit = 1e12;

struct Warehouse {
  std::vector<std::pair<double, double>> points;
  std::vector<std::pair<std::size_t, std::size_t>> roads;
};

// A grid of width x height metres whose points lie on the aisles (rows
// y % 3 == 0) and the cross aisles (columns x % 5 == 0).
Warehouse makeWarehouse(int width, int height) {
  Warehouse w;
  std::vector<std::vector<long>> id(height, std::vector<long>(width, -1));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (y % kAisleEvery != 0 && x % kCrossEvery != 0) continue;
      id[y][x] = static_cast<long>(w.points.size());
      w.points.emplace_back(x, y);
    }
  }
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (id[y][x] < 0) continue;
      if (x + 1 < width && id[y][x + 1] >= 0) w.roads.emplace_back(id[y][x], id[y][x + 1]);
      if (y + 1 < height && id[y + 1][x] >= 0) w.roads.emplace_back(id[y][x], id[y + 1][x]);
    }
  }
  return w;
}

// About `points` points, a little wider than deep.
Warehouse warehouseOf(std::size_t points) {
  // Points cover about 7/15 of the grid's cells.
  const double cells = static_cast<double>(points) * 15.0 / 7.0;
  const int height = static_cast<int>(std::sqrt(cells * 2.0 / 3.0));
  return makeWarehouse(static_cast<int>(cells / height), height);
}

std::shared_ptr<mapf::PointGraph> makeGraph(const Warehouse& w) {
  auto g = std::make_shared<mapf::PointGraph>(w.points.size());
  for (std::size_t i = 0; i < w.points.size(); ++i) mapf::init_apoint(*g, i, w.points[i].first, w.points[i].second, 0);
  for (const auto& [a, b] : w.roads) {
    mapf::link(*g, a, b, -1.0);
    mapf::link(*g, b, a, -1.0);
  }
  return g;
}

// Robots on distinct random points with distinct random targets; each
// robot has its own copy of the site's graph, as in the planner.
std::vector<mapf::Agent> makeAgents(const mapf::PointGraph& site, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::size_t> starts(site.size());
  for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = i;
  std::vector<std::size_t> targets = starts;
  std::shuffle(starts.begin(), starts.end(), rng);
  std::shuffle(targets.begin(), targets.end(), rng);
  std::vector<mapf::Agent> agents(count);
  for (std::size_t a = 0; a < count; ++a) {
    agents[a].graph = std::make_shared<mapf::PointGraph>(site);
    agents[a].start = starts[a];
    agents[a].target = targets[a];
    agents[a].safetyDistance = 2 * 0.4 + 0.1;
  }
  return agents;
}

// Sums of the figures of several runs.
struct Figures {
  double success = 0, cost = 0, conflicts = 0, generations = 0, wall = 0, threads = 0, over = 0, round = 0;

  void add(const mapf::GeneticWorkspace& optimiser) {
    const bool valid = optimiser.bestCost <= mapf::kConflictCost && optimiser.conflicts == 0;
    success += valid ? 1 : 0;
    cost += optimiser.bestCost;
    conflicts += static_cast<double>(optimiser.conflicts);
    generations += static_cast<double>(optimiser.generations + 1);
    wall += optimiser.elapsed;
    threads = static_cast<double>(optimiser.threadsUsed);
    over = std::max(over, optimiser.elapsed - kTimeLimit);
    round = std::max(round, optimiser.longestScoreTime);
  }
  void report(benchmark::State& state) const {
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["success"] = benchmark::Counter(success, avg);
    state.counters["cost"] = benchmark::Counter(cost, avg);
    state.counters["conflicts"] = benchmark::Counter(conflicts, avg);
    state.counters["generations"] = benchmark::Counter(generations, avg);
    state.counters["wall_s"] = benchmark::Counter(wall, avg);
    state.counters["threads"] = threads;
  }
};

// One optimiser run on fresh agents; the set-up is not timed.
void runOnce(benchmark::State& state, const mapf::PointGraph& site, std::size_t robots, unsigned seed,
             std::size_t workers, Figures& figures) {
  state.PauseTiming();
  auto agents = makeAgents(site, robots, seed);
  mapf::GeneticWorkspace::Options options;
  options.workerCount = workers;
  mapf::GeneticWorkspace optimiser(options);
  state.ResumeTiming();
  optimiser(agents, kSteps, kTimeLimit);
  figures.add(optimiser);
}

int sideFor(std::size_t robots) { return robots <= 5 ? 21 : robots <= 20 ? 41 : 61; }

// range(0): robots; range(1): scoring threads (0 = all the machine offers).
void BM_MapfWarehouse(benchmark::State& state) {
  const std::size_t robots = static_cast<std::size_t>(state.range(0));
  const Warehouse w = makeWarehouse(sideFor(robots), sideFor(robots) * 3 / 5);
  const auto site = makeGraph(w);
  Figures figures;
  unsigned seed = 1;
  for (auto _ : state) runOnce(state, *site, robots, seed++, static_cast<std::size_t>(state.range(1)), figures);
  figures.report(state);
  state.counters["points"] = static_cast<double>(w.points.size());
}

void threadArgs(benchmark::internal::Benchmark* b) {
  const long all = static_cast<long>(mapf::default_worker_count());
  for (long robots : {5, 20, 50}) {
    b->Args({robots, 1});
    if (all > 1) b->Args({robots, all});
  }
}

BENCHMARK(BM_MapfWarehouse)
    ->Apply(threadArgs)
    ->ArgNames({"robots", "threads"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): points of the site.
void BM_MapfLargeSite(benchmark::State& state) {
  const Warehouse w = warehouseOf(static_cast<std::size_t>(state.range(0)));
  const auto site = makeGraph(w);
  Figures figures;
  unsigned seed = 1;
  for (auto _ : state) runOnce(state, *site, 50, seed++, 0, figures);
  figures.report(state);
  state.counters["points"] = static_cast<double>(w.points.size());
  state.counters["limit_s"] = kTimeLimit;
  state.counters["over_s"] = figures.over;
  state.counters["round_s"] = figures.round;
}

BENCHMARK(BM_MapfLargeSite)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(90000)
    ->ArgNames({"points"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// range(0): robots. Each iteration runs the same seed on one thread and on
// all of them.
void BM_MapfThreadGain(benchmark::State& state) {
  const std::size_t robots = static_cast<std::size_t>(state.range(0));
  const Warehouse w = makeWarehouse(sideFor(robots), sideFor(robots) * 3 / 5);
  const auto site = makeGraph(w);
  Figures one;
  Figures all;
  unsigned seed = 1;
  for (auto _ : state) {
    runOnce(state, *site, robots, seed, 1, one);
    runOnce(state, *site, robots, seed, 0, all);
    ++seed;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gen_one"] = one.generations / n;
  state.counters["gen_all"] = all.generations / n;
  state.counters["gain"] = all.generations / one.generations;
  state.counters["threads"] = all.threads;

  // The capped runs, not part of the timed iterations.
  auto capped = [&](std::size_t workers, double& seconds) {
    auto agents = makeAgents(*site, robots, 1);
    mapf::GeneticWorkspace::Options options;
    options.workerCount = workers;
    options.seed = kCappedSeed;
    options.generationCap = kCappedGenerations;
    mapf::GeneticWorkspace optimiser(options);
    const auto start = std::chrono::steady_clock::now();
    optimiser(agents, kSteps, kNoLimit);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return optimiser.paths;
  };
  double oneSeconds = 0.0;
  double allSeconds = 0.0;
  const auto onePlan = capped(1, oneSeconds);
  const auto allPlan = capped(0, allSeconds);
  state.counters["gain_capped"] = oneSeconds / allSeconds;
  state.counters["same_plan"] = onePlan == allPlan ? 1 : 0;
}

BENCHMARK(BM_MapfThreadGain)
    ->Arg(20)
    ->Arg(50)
    ->ArgNames({"robots"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
