// One collision check of the executor (TaskExcutor::runCollision) with a
// full candidate list (PlanDist 5 m + StopSafeDist + PlanStep of a straight
// route along the grid's first row) among 10, 50 and 100 other robots on a
// generated grid of 400 points. Half the others have reserved a road
// alongside the route, inside the radius pre-check but clear of it (their
// footprints are tested, none overlaps); the other half far away, outside
// it. Each holds a block group of a far landmark and a far mutex region,
// and one more group is held by another system. Reported as time per check,
// with the index of the robots a pass shares and with one built per check.
//
// Then the pass's scene and collision steps on a generated fleet of 100
// robots in mixed states on a 20 x 20 grid (drawn from a seed, so that every
// run measures the same work), with its block groups and mutex regions or
// without any: updateScene, then the index the executor steps share and
// every robot's collision check followed by its occupied path, as a pass
// runs them; the two parts timed apart.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "support/dispatcher_harness.h"
#include "support/fleet_site.h"
#include "support/site_builder.h"
#include "traffic/collision_index.h"

namespace {

using dispatcher_test::gridPointName;
using dispatcher_test::gridRobotId;

constexpr int kOthersMax = 100;
constexpr int kColumns = 20;  // of the 400-point grid
constexpr double kSpacing = 2.0;

// The harness with the grid loaded and the subject robot's route sent.
struct Site {
  Site() {
    dispatcher_test::GridSite grid;
    grid.robots = kOthersMax + 1;
    grid.pointsPerMap = kColumns * kColumns;
    grid.spacing = kSpacing;
    std::string error;
    if (!h.setScene(dispatcher_test::gridSiteArchive(grid), error)) throw std::runtime_error(error);
    h.startPhase();
    Robot& subject = h.robot(gridRobotId(0));
    subject.currentMap = "Area1";
    subject.x = 0.0;
    subject.y = 0.0;
    subject.theta = 0.0;
    std::vector<RobotMoveTask> route;
    for (int i = 1; i <= 6; ++i) {
      RobotMoveTask t;
      subject.getIdByLm(gridPointName(0, i - 1), t.source_point_id);
      subject.getIdByLm(gridPointName(0, i), t.target_point_id);
      t.source_id = gridPointName(0, i - 1);
      t.id = gridPointName(0, i);
      t.operation = "Wait";
      const auto* curve = subject.edgeCurve(t.source_point_id, t.target_point_id);
      if (!curve) throw std::runtime_error("no grid edge");
      t.remaining_length = curve->getTotalLength();
      route.push_back(t);
    }
    subject.taskExcutor.run(route, "b1");
    auto& topology = h.dispatcher().m_topology;
    const double far = (kColumns - 1) * kSpacing;
    topology.mutexRegions["MR-far"] = {"Area1", {{far - 1, far - 1}, {far, far - 1}, {far, far}, {far - 1, far}}};
    topology.blockGroups["BG-sys"] = {gridPointName(0, kColumns * kColumns - 1), "MR-far"};
    h.dispatcher().m_block_group_owner["BG-sys"] = "WMS";
  }

  // The first `count` other robots reserve roads and hold groups; the rest
  // are ignored.
  void useOthers(int count) {
    auto& d = h.dispatcher();
    for (int r = 1; r <= kOthersMax; ++r) {
      Robot& other = h.robot(gridRobotId(r));
      const std::string group = "BG-" + gridRobotId(r);
      other.occupiedPath = OccupiedPath();
      other.heldBlockGroups.clear();
      other.dispatchable = r <= count ? kDispatchable : kIgnored;
      d.m_block_group_owner.erase(group);
      if (r > count) continue;
      // Alongside the route (0.9 m off: inside the pre-check, no overlap) or
      // ten rows away.
      const double y = r % 2 ? 0.9 : 10 * kSpacing;
      other.occupiedPath.pointLists.resize(2);
      other.occupiedPath.headingLists.resize(2);
      for (int k = 0; k < 2; ++k) {
        for (int i = 0; i <= 80; ++i) {
          other.occupiedPath.pointLists[k].push_back({k * 4.0 + i * 0.05, y});
          other.occupiedPath.headingLists[k].push_back(0.0);
        }
      }
      other.occupiedPath.areaName = "Area1";
      other.occupiedPath.shape = other.shape;
      d.m_topology.blockGroups[group] = {gridPointName(0, kColumns * (kColumns - 1) + r % kColumns), "MR-far"};
      other.heldBlockGroups = {group};
      d.m_block_group_owner[group] = other.name;
    }
  }

  dispatcher_test::DispatcherHarness h;
};

Site& site() {
  static Site instance;
  return instance;
}

// range(1) 1: the checks read the index the executor steps of a pass share
// (built once, as in a pass); 0: each check builds its own, as a check
// outside a pass does.
void BM_RunCollision(benchmark::State& state) {
  Site& s = site();
  std::unique_ptr<CollisionIndex::PassScope> pass;
  s.useOthers(static_cast<int>(state.range(0)));
  Robot& subject = s.h.robot(gridRobotId(0));
  TaskExcutor& executor = subject.taskExcutor;
  const std::vector<RobotMoveTask> window = executor.m_out_list;
  executor.m_last_out_list.clear();
  subject.errorMsgs.clear();
  executor.runCollision();
  if (executor.m_out_list.size() != window.size() || !subject.errorMsgs.empty()) {
    state.SkipWithError("the route is blocked: the check would end early");
    return;
  }
  VyrDispatcher& d = s.h.dispatcher();
  if (state.range(1) != 0) pass = std::make_unique<CollisionIndex::PassScope>(d.m_collision_index, d.m_robots, d.m_topology);
  for (auto _ : state) {
    executor.runCollision();
    benchmark::DoNotOptimize(subject.commandJson);
  }
  state.counters["others"] = static_cast<double>(state.range(0));
  state.counters["passIndex"] = static_cast<double>(state.range(1));
  state.counters["window"] = static_cast<double>(window.size());
}
BENCHMARK(BM_RunCollision)->ArgsProduct({{10, 50, 100}, {0, 1}})->Unit(benchmark::kMicrosecond);

struct Fleet {
  Fleet() {
    std::string error;
    if (!dispatcher_test::loadFleetSite(h, site, error)) throw std::runtime_error(error);
    if (!h.setParam("PlanDist", 5.0) || !h.setParam("CheckRotateCollision", true)) {
      throw std::runtime_error("parameters refused");
    }
  }
  dispatcher_test::FleetSite site;
  dispatcher_test::DispatcherHarness h;
};

Fleet& fleet() {
  static Fleet instance;
  return instance;
}

double microsecondsSince(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - from).count();
}

// range(0): the seed of the fleet's states; range(1): 1 with the block
// groups and mutex regions, 0 without. Each iteration puts the fleet back
// into its states and builds every robot's window (not timed), then times
// the steps.
void BM_FleetSceneAndCollisionSteps(benchmark::State& state) {
  Fleet& f = fleet();
  VyrDispatcher& d = f.h.dispatcher();
  const uint32_t seed = static_cast<uint32_t>(state.range(0));
  const bool groups = state.range(1) != 0;
  size_t checked = 0;
  double sceneUs = 0.0;
  double collisionUs = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    dispatcher_test::scatterFleet(f.h, f.site, seed);
    if (!groups) {
      d.m_topology.blockGroups.clear();
      d.m_topology.mutexRegions.clear();
      d.m_block_group_owner.clear();
    }
    d.m_wait_for.clear();
    checked = 0;
    for (auto& entry : d.m_robots) {
      if (!entry.second.ignoredNotFinishing()) entry.second.taskExcutor.runDetailTask();
    }
    state.ResumeTiming();
    const auto from = std::chrono::steady_clock::now();
    d.updateScene();
    sceneUs += microsecondsSince(from);
    const auto collisionFrom = std::chrono::steady_clock::now();
    const CollisionIndex::PassScope pass(d.m_collision_index, d.m_robots, d.m_topology);
    for (auto& entry : d.m_robots) {
      Robot& robot = entry.second;
      if (robot.ignoredNotFinishing()) continue;
      robot.taskExcutor.runCollision();
      d.updateOccupyPath(robot);
      ++checked;
    }
    collisionUs += microsecondsSince(collisionFrom);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["sceneUs"] = sceneUs / n;
  state.counters["collisionUs"] = collisionUs / n;
  state.counters["checked"] = static_cast<double>(checked);
}
BENCHMARK(BM_FleetSceneAndCollisionSteps)->ArgsProduct({{1, 2, 3}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  boost::log::core::get()->set_logging_enabled(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
