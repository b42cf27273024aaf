// The scheduler cycle (VyrSchedule::run) on a generated grid of 1,000
// points: 20 and 100 idle robots on random points, 200 and 1,000 pending
// robot orders on random points, the robots' distances from the A* search
// (BM_ScheduleAstar) and from the straight-line estimate
// (UseEuclideanDistEstimation, BM_ScheduleEuclidean). Every robot admits
// every order (the robots' admission test is played by the benchmark).
// Reported per cycle: its time (milliseconds) and `published`, the orders
// handed to a robot. Between cycles the published orders get their vehicle
// cleared, so every cycle sees the same pending orders.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "scheduling/schedule_host.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace {

constexpr int kPoints = 1000;
constexpr int kMaxOrders = 1000;

// One dispatcher per robot count, with kMaxOrders orders stored once.
// It is the scheduler's host: every robot admits every order, hand-overs
// are counted, a waiting block is finished by the dispatcher.
struct Fleet : ScheduleHost {
  std::unique_ptr<dispatcher_test::DispatcherHarness> harness;
  std::vector<std::string> orderIds;
  int published = 0;

  bool orderToRobot(Robot&, RobotOrder&) override { return true; }
  void setOrder(std::string) override { ++published; }
  void autoFinishBlock(const std::string& name) override { harness->dispatcher().autoFinishBlock(name); }
};

Fleet& fleetOf(int robots) {
  static std::map<int, Fleet> fleets;
  Fleet& fleet = fleets[robots];
  if (fleet.harness) return fleet;
  fleet.harness = std::make_unique<dispatcher_test::DispatcherHarness>();
  dispatcher_test::GridSite site;
  site.robots = robots;
  site.pointsPerMap = kPoints;
  std::string error;
  if (!fleet.harness->setScene(dispatcher_test::gridSiteArchive(site), error)) throw std::runtime_error(error);
  fleet.harness->startPhase();
  VyrDispatcher& d = fleet.harness->dispatcher();
  d.m_reboot_disconnect = false;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> point(1, kPoints);
  // Robots stand at the start of a path along a grid row (ids i and i + 1
  // are joined unless i ends its row).
  const int columns = 32;
  for (auto& item : d.m_robots) {
    int32_t at = point(random);
    if (at % columns == 0 || at == kPoints) --at;
    item.second.topoPositions = {{at, at + 1, 0.0}};
  }
  for (int i = 0; i < kMaxOrders; ++i) {
    const std::string id = "o" + std::to_string(i);
    nlohmann::json body = {{"id", id},
                           {"complete", true},
                           {"blocks", {{{"blockId", id + "b"}, {"location", dispatcher_test::gridPointName(0, point(random) - 1)}}}}};
    d.m_order_manager.addOrder(body, ChargeType::NORMAL);
    d.m_order_manager.getOrder(id)->setGroup("Group1");
    fleet.orderIds.push_back(id);
  }
  d.m_schedule.host = &fleet;
  return fleet;
}

void runCycles(benchmark::State& state, bool euclidean) {
  const int robots = static_cast<int>(state.range(0));
  const int pending = static_cast<int>(state.range(1));
  Fleet& fleet = fleetOf(robots);
  VyrDispatcher& d = fleet.harness->dispatcher();
  fleet.harness->setParam<bool>("UseEuclideanDistEstimation", euclidean);
  const std::vector<std::string> ids(fleet.orderIds.begin(), fleet.orderIds.begin() + pending);
  int64_t published = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& id : ids) d.m_order_manager.getOrder(id)->setVehicle("");
    d.m_schedule.waitingOrders = ids;
    fleet.published = 0;
    state.ResumeTiming();
    d.m_schedule.run();
    state.PauseTiming();
    published += fleet.published;
    state.ResumeTiming();
  }
  state.counters["published"] = benchmark::Counter(static_cast<double>(published), benchmark::Counter::kAvgIterations);
}

void BM_ScheduleAstar(benchmark::State& state) { runCycles(state, false); }
void BM_ScheduleEuclidean(benchmark::State& state) { runCycles(state, true); }

void sizes(benchmark::internal::Benchmark* b) {
  for (int robots : {20, 100})
    for (int orders : {200, 1000}) b->Args({robots, orders});
  b->ArgNames({"robots", "orders"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ScheduleAstar)->Apply(sizes);
BENCHMARK(BM_ScheduleEuclidean)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
