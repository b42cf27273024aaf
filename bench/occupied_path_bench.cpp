// Rebuilding the occupied paths of 100 robots, as the scene update and the
// executor step do every pass: each robot has reserved six whole roads of a
// generated grid (81 samples each). Either the reservations stay as they
// were (a robot waiting or parked), or every robot drives on along its first
// road, so that one list per robot changes. range(1) 1 drops the lists'
// sources before each rebuild, so that every sample is copied again (the
// work of a rebuild that keeps nothing), for comparison.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace {

using dispatcher_test::gridPointName;
using dispatcher_test::gridRobotId;

constexpr int kRobots = 100;
constexpr int kColumns = 20;  // of the 400-point grid
constexpr int kRoads = 6;

struct Site {
  Site() {
    dispatcher_test::GridSite grid;
    grid.robots = kRobots;
    grid.pointsPerMap = kColumns * kColumns;
    std::string error;
    if (!h.setScene(dispatcher_test::gridSiteArchive(grid), error)) throw std::runtime_error(error);
    h.startPhase();
    for (int r = 0; r < kRobots; ++r) {
      Robot& robot = h.robot(gridRobotId(r));
      robot.currentMap = "Area1";
      const int row = r % kColumns;
      std::vector<OccupiedSegment> reservation;
      for (int i = 0; i < kRoads; ++i) {
        OccupiedSegment s;
        robot.getIdByLm(gridPointName(0, row * kColumns + i), s.fromId);
        robot.getIdByLm(gridPointName(0, row * kColumns + i + 1), s.toId);
        s.startFraction = 0.0;
        s.endFraction = 1.0;
        reservation.push_back(s);
      }
      segments.push_back(reservation);
    }
  }

  dispatcher_test::DispatcherHarness h;
  std::vector<std::vector<OccupiedSegment>> segments;  // per robot
};

Site& site() {
  static Site instance;
  return instance;
}

// range(0) 1: the robots drive on; range(1) 1: nothing kept.
void BM_RebuildOccupiedPaths(benchmark::State& state) {
  Site& s = site();
  VyrDispatcher& d = s.h.dispatcher();
  const auto& topology = d.m_topology.groups.begin()->second;
  const bool driving = state.range(0) != 0;
  const bool keepNothing = state.range(1) != 0;
  size_t step = 0;
  size_t points = 0;
  for (auto _ : state) {
    ++step;
    for (int r = 0; r < kRobots; ++r) {
      Robot& robot = s.h.robot(gridRobotId(r));
      std::vector<OccupiedSegment>& reservation = s.segments[static_cast<size_t>(r)];
      if (driving) reservation.front().startFraction = 0.01 * static_cast<double>(step % 90);
      if (keepNothing) robot.occupiedPath.listSources.clear();
      d.rebuildOccupiedPath(robot, topology, reservation);
      points = robot.occupiedPath.bounds.points;
    }
    benchmark::DoNotOptimize(points);
  }
  if (points < kRoads * 10) state.SkipWithError("the reservation was not sampled");
  state.counters["pointsPerRobot"] = static_cast<double>(points);
}
BENCHMARK(BM_RebuildOccupiedPaths)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
