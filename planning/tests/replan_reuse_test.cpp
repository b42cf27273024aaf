// The robots' re-planning searches kept from one pass to the next: on a
// generated network with 40 robots re-planning every pass while the pass's
// raises change at random (a few robots' occupied paths, some passes none at
// all, some re-inits and cost factor changes), every re-planning result must
// be the path of a fresh search over the same costs, kept results must
// actually be given, and a raise on a step the kept search read must make
// the robot search again.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "planning/astar_topology.h"
#include "site_maps.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

std::string robotName(int i) { return "R" + std::to_string(100 + i); }

struct Replanner {
  int32_t start;
  int32_t target;
  std::vector<PathKey> occupied;  // raised every pass with `factor`
  double factor;
  std::vector<int32_t> kept;  // the last result
};

// What happens between two passes besides the robots' own changes.
enum class PassKind { RAISES, NO_RAISES, REINIT, ANGLE_FACTOR };

TEST(ReplanReuse, KeptResultsAreThoseOfAFreshSearch) {
  constexpr int kRobots = 40;
  constexpr int kPasses = 80;
  AstarTopology topo;
  topo.clear();
  test::insertArea(topo, "A", test::mixedGrid(20, 15, 1.5, 7));
  for (int i = 0; i < kRobots; ++i) topo.insertRobot("G", robotName(i));
  topo.init();
  topo.setNoiseSource([] { return 0; });
  const TopoGraph& graph = topo.groups.at("G");

  std::mt19937 rng(5);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  auto landmark = [&]() {
    return std::next(graph.landmarks.begin(), static_cast<long>(pick(graph.landmarks.size())))->first;
  };
  auto walk = [&]() {
    std::vector<PathKey> path;
    auto at = std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())));
    for (int k = 0; k < 5; ++k) {
      path.push_back(at->first);
      auto next = graph.paths.lower_bound(PathKey{at->first.second, INT32_MIN});
      if (next == graph.paths.end() || next->first.first != at->first.second) break;
      at = next;
    }
    return path;
  };
  std::vector<Replanner> robots;
  for (int i = 0; i < kRobots; ++i) robots.push_back({landmark(), landmark(), walk(), 0.5 + i * 0.25, {}});

  int reused = 0;
  int forced = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    const PassKind kind = pass % 10 == 4   ? PassKind::NO_RAISES
                          : pass % 25 == 9 ? PassKind::REINIT
                          : pass % 25 == 17 ? PassKind::ANGLE_FACTOR
                                            : PassKind::RAISES;
    // A few robots move on (a new start, sometimes a new target) or occupy
    // other paths.
    std::vector<bool> moved(kRobots, false);
    for (int i = 0; i < kRobots; ++i) {
      Replanner& r = robots[static_cast<size_t>(i)];
      const size_t roll = pick(20);
      if (roll == 0) r.start = landmark();
      if (roll == 1) r.target = landmark();
      if (roll == 2) r.occupied = walk();
      moved[static_cast<size_t>(i)] = roll < 2;
    }
    if (kind == PassKind::REINIT) topo.init();
    if (kind == PassKind::ANGLE_FACTOR) topo.setAngleFactor(pass % 2 ? 0.8 : 1.0);
    topo.resetRobotMaps();
    if (kind != PassKind::NO_RAISES) {
      for (int i = 0; i < kRobots; ++i) {
        const Replanner& r = robots[static_cast<size_t>(i)];
        topo.updateCostByPath(robotName(i), r.occupied, r.factor);
      }
    }
    // A raise this pass only, on the first step of a robot's kept path:
    // the step its search read first after the start.
    int probed = -1;
    if (kind == PassKind::RAISES && pass % 3 == 0) {
      probed = static_cast<int>(pick(kRobots));
      const std::vector<int32_t>& kept = robots[static_cast<size_t>(probed)].kept;
      if (kept.size() > 2) {
        topo.updateCostByPath(robotName((probed + 1) % kRobots), {{kept[0], kept[1]}}, 0.37 + pass * 0.01);
      } else {
        probed = -1;
      }
    }

    for (int i = 0; i < kRobots; ++i) {
      Replanner& r = robots[static_cast<size_t>(i)];
      const std::string name = robotName(i);
      std::vector<int32_t> out;
      const bool found = topo.replanBasedOnPath(name, r.start, r.target, out);
      const bool wasReused = topo.lastExpansions() == 0;
      std::vector<int32_t> fresh;
      const bool freshFound = topo.AStarBasedOnPath(name, r.start, r.target, fresh);
      ASSERT_EQ(found, freshFound) << name << " pass " << pass;
      ASSERT_EQ(out, fresh) << name << " pass " << pass;
      ASSERT_GT(topo.lastExpansions(), 0);

      if (pass > 0 && kind != PassKind::RAISES && kind != PassKind::NO_RAISES) {
        ASSERT_FALSE(wasReused) << name << " pass " << pass << ": the graph or a cost factor changed";
      }
      if (i == probed) {
        ASSERT_FALSE(wasReused) << name << " pass " << pass << ": a step it read costs more";
        forced += !moved[static_cast<size_t>(i)];
      }
      reused += wasReused;
      r.kept = out;
    }
  }
  EXPECT_GT(reused, kRobots * kPasses / 5);
  EXPECT_GT(forced, 5);
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
