// The dispatcher's output step (postProcess) for 100 robots, each with a
// current order of 5 blocks, two held block groups, an occupied path of 4
// segments and an error text; and the order queries selectOrder and
// selectOrderByExternalId with 10,000 and 100,000 orders held (every
// outside id shared by two orders). Each reports the time per call and, as
// "lock_us", how long the call holds the dispatcher lock: the output step
// and selectOrder hold it for their whole run; selectOrderByExternalId
// only while it picks the matching orders (read from the dispatcher's
// clock readings around its locked section).
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "stopwatch.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace {

using dispatcher_test::gridRobotId;

constexpr int kRobots = 100;
constexpr int kBlocksPerOrder = 5;

// The steady clock, with every reading the dispatcher takes kept so that a
// benchmark can read the span of a locked section.
std::vector<int64_t>& readings() {
  static std::vector<int64_t> values;
  return values;
}

int64_t realNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t recordingClock() {
  const int64_t now = realNowNs();
  readings().push_back(now);
  return now;
}

nlohmann::json orderRequest(const std::string& id, const std::string& vehicle, const std::string& externalId) {
  nlohmann::json request = {{"id", id}, {"vehicle", vehicle}, {"externalId", externalId}, {"complete", true},
                            {"blocks", nlohmann::json::array()}};
  for (int b = 0; b < kBlocksPerOrder; ++b) {
    request["blocks"].push_back(
        {{"blockId", "b" + std::to_string(b)}, {"location", dispatcher_test::gridPointName(0, b)}, {"binTask", ""}});
  }
  return request;
}

// The grid of 100 robots, started, each robot on an order of its own.
struct Site {
  Site() {
    dispatcher_test::GridSite grid;
    grid.robots = kRobots;
    grid.pointsPerMap = 100;
    std::string error;
    if (!h.setScene(dispatcher_test::gridSiteArchive(grid), error)) throw std::runtime_error(error);
    h.startPhase();
    VyrDispatcher& d = h.dispatcher();
    for (int r = 0; r < kRobots; ++r) {
      const std::string name = gridRobotId(r);
      nlohmann::json request = orderRequest("run-" + name, name, "");
      d.m_order_manager.addOrder(request, ChargeType::NORMAL);
      Robot& robot = h.robot(name);
      robot.curOrderId = "run-" + name;
      robot.heldBlockGroups = {"BG-a-" + name, "BG-b-" + name};
      robot.occupiedPath.segments = {{1, 2, 0.5, 1.0}, {2, 3, 0.0, 1.0}, {3, 4, 0.0, 0.5}, {-1, -1, 0.0, 1.0}};
      robot.errorMsgs = {{52105, "stopped by an obstacle"}};
      robot.currentMap = "Area1";
    }
    d.m_reboot_disconnect = false;
  }

  // Adds orders until `count` are held beside the robots' own, without
  // storage: the queries read memory only. The benchmarks ask for growing
  // counts, so that no order is ever freed between them (freeing 100,000
  // orders leaves the allocator a clean-up that the next call would pay).
  void holdOrders(int count) {
    auto& orders = h.dispatcher().m_order_manager.orders;
    const RobotOrder sample = orders.begin()->second;
    for (int i = static_cast<int>(orders.size()) - kRobots; i < count; ++i) {
      RobotOrder order = sample;
      order.id = "order-" + std::to_string(100000 + i);
      order.externalId = "ext-" + std::to_string(i / 2);
      order.orderJson["id"] = order.id;
      order.orderJson["externalId"] = order.externalId;
      orders.emplace(order.id, std::move(order));
    }
  }

  dispatcher_test::DispatcherHarness h;
};

Site& site() {
  static Site s;
  return s;
}

void BM_PostProcess100Robots(benchmark::State& state) {
  Site& s = site();
  int64_t calls = 0;
  double lockedNs = 0;
  for (auto _ : state) {
    // The whole step runs under the dispatcher lock.
    const int64_t start = realNowNs();
    s.h.dispatcher().postProcess();
    lockedNs += static_cast<double>(realNowNs() - start);
    if (++calls % 256 == 0) {
      state.PauseTiming();
      s.h.capture.clear();
      state.ResumeTiming();
    }
  }
  s.h.capture.clear();
  state.counters["robots"] = kRobots;
  state.counters["lock_us"] = lockedNs / 1000.0 / static_cast<double>(state.iterations());
}

void BM_SelectOrder(benchmark::State& state) {
  Site& s = site();
  s.holdOrders(static_cast<int>(state.range(0)));
  const std::string id = "order-" + std::to_string(100000 + state.range(0) / 2);
  double lockedNs = 0;
  for (auto _ : state) {
    // selectOrder holds the lock for its whole look-up.
    const int64_t start = realNowNs();
    std::string reply = s.h.dispatcher().selectOrder(id);
    lockedNs += static_cast<double>(realNowNs() - start);
    if (reply.empty()) state.SkipWithError("order not found");
    benchmark::DoNotOptimize(reply);
  }
  state.counters["orders"] = static_cast<double>(state.range(0));
  state.counters["lock_us"] = lockedNs / 1000.0 / static_cast<double>(state.iterations());
}

void BM_SelectOrderByExternalId(benchmark::State& state) {
  Site& s = site();
  s.holdOrders(static_cast<int>(state.range(0)));
  const std::string externalId = "ext-" + std::to_string(state.range(0) / 4);
  setSteadyClockSource(&recordingClock);
  double lockedNs = 0;
  for (auto _ : state) {
    readings().clear();
    std::string reply = s.h.dispatcher().selectOrderByExternalId(externalId);
    if (reply.size() < 3) state.SkipWithError("no order found");
    benchmark::DoNotOptimize(reply);
    // Readings: the start, the lock released, the end.
    if (readings().size() >= 2) lockedNs += static_cast<double>(readings()[1] - readings()[0]);
  }
  setSteadyClockSource(nullptr);
  state.counters["orders"] = static_cast<double>(state.range(0));
  state.counters["lock_us"] = lockedNs / 1000.0 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_PostProcess100Robots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOrder)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOrderByExternalId)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOrder)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectOrderByExternalId)->Arg(100000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
