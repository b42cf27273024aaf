// The multi-agent planner's run as the dispatch pass makes it: the agent
// update and the planning run (optimiser, acceptance, hand-over) through a
// real dispatcher on a generated grid (2 m apart), with 5, 20 and 50 robots
// on distinct points, each holding an order to a distinct point, and the
// production options (all workers, MAPF-TimeLimit 1.2 s). The set-up and
// the initialisation are not timed. Reports:
// Time (per iteration): the agent update and the run. Counters:
//   success      1 when the run's best plan is valid (bestCost <= 1e8)
//   conflicts    conflicts of the best plan
//   generations  generations the optimiser ran
//   gen_s        the optimiser's mean time per generation
//   over_s       the most a run took beyond MAPF-TimeLimit
//   over_gens    over_s / gen_s: must stay below 1 (one scoring round)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "traffic/mapf_steps.h"

namespace {

using dispatcher_test::gridPointName;
using dispatcher_test::gridRobotId;

constexpr double kSpacing = 2.0;

// The grid with its robots placed and their orders given, the planner
// initialised.
struct Site {
  explicit Site(int robots) : columns(robots <= 5 ? 12 : robots <= 20 ? 24 : 36) {
    dispatcher_test::GridSite grid;
    grid.robots = robots;
    grid.pointsPerMap = columns * columns;
    grid.spacing = kSpacing;
    std::string error;
    if (!h.setScene(dispatcher_test::gridSiteArchive(grid), error)) throw std::runtime_error(error);
    h.startPhase();
    VyrDispatcher& d = h.dispatcher();
    std::mt19937 random(7);
    std::vector<int> starts(static_cast<size_t>(grid.pointsPerMap));
    for (size_t i = 0; i < starts.size(); ++i) starts[i] = static_cast<int>(i);
    std::vector<int> targets = starts;
    std::shuffle(starts.begin(), starts.end(), random);
    std::shuffle(targets.begin(), targets.end(), random);
    for (int r = 0; r < robots; ++r) {
      Robot& robot = h.robot(gridRobotId(r));
      const int at = starts[static_cast<size_t>(r)];
      const int next = at % columns + 1 < columns ? at + 1 : at - 1;
      int32_t from = -1;
      int32_t to = -1;
      robot.getIdByLm(gridPointName(0, at), from);
      robot.getIdByLm(gridPointName(0, next), to);
      robot.topoPositions = {{from, to, 0.0}};
      robot.x = (at % columns) * kSpacing;
      robot.y = (at / columns) * kSpacing;
      robot.currentMap = "Area1";
      robot.underControl = true;
      robot.dispatchable = kDispatchable;
      const std::string id = "o" + std::to_string(r);
      const std::string location = gridPointName(0, targets[static_cast<size_t>(r)]);
      nlohmann::json request = {{"id", id}, {"blocks", {{{"blockId", "b1"}, {"location", location}}}}};
      d.m_order_manager.addOrder(request, ChargeType::NORMAL);
      RobotOrder& order = *d.m_order_manager.getOrder(id);
      order.blocks["b1"].location = location;
      order.currentBlockIndex = 0;
      robot.curOrderId = id;
      robot.nextOrderId = id;
      robot.dispatchState = ORDERSTATE::RUNNING;
    }
    mapf::MapfContext::instance().options = mapf::GeneticWorkspace::Options();
    d.m_mapf_init_pending = true;
    mapf::MAPF_INITIALIZATION(&d);
    if (d.m_mapf_init_pending) throw std::runtime_error("the planner was not initialised");
  }

  int columns;
  dispatcher_test::DispatcherHarness h;
};

// range(0): robots.
void BM_MapfPass(benchmark::State& state) {
  Site site(static_cast<int>(state.range(0)));
  VyrDispatcher& d = site.h.dispatcher();
  const mapf::GeneticWorkspace& result = mapf::MapfContext::instance().optimiser;
  const double limit = d.MAPF_TimeLimit.get();
  double success = 0;
  double conflicts = 0;
  double generations = 0;
  double optimiserSeconds = 0;
  double over = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    mapf::MAPF_AGENT_LOCATION(&d);
    mapf::MAPF_MULTIPATH_PLAN(&d);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    success += result.bestCost <= 1e8 ? 1 : 0;
    conflicts += static_cast<double>(result.conflicts);
    generations += static_cast<double>(result.generations + 1);
    optimiserSeconds += result.elapsed;
    over = std::max(over, seconds - limit);
  }
  const double n = static_cast<double>(state.iterations());
  const double perGeneration = optimiserSeconds / std::max(generations, 1.0);
  state.counters["success"] = success / n;
  state.counters["conflicts"] = conflicts / n;
  state.counters["generations"] = generations / n;
  state.counters["gen_s"] = perGeneration;
  state.counters["over_s"] = over;
  state.counters["over_gens"] = over / perGeneration;
  state.counters["points"] = site.columns * site.columns;
}

BENCHMARK(BM_MapfPass)->Arg(5)->Arg(20)->Arg(50)->ArgNames({"robots"})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
