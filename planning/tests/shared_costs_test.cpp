// The per-pass cost raises kept once per group, against a plain reference
// kept here: a copy of the group's base map per robot, raised in every
// other robot's copy as the raises come. On a generated network with 100
// robots and a pass's worth of raises (occupied paths and block groups,
// some robots raising twice), every robot's cost of every path must be the
// reference's to the bit, and the robot's searches between many landmark
// pairs (with more raises between them) must take the routes (and expand
// the landmarks) of the plain search over its own copy.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "planning/astar_topology.h"
#include "site_maps.h"
#include "topology_fixture.h"
#include "topology_oracles.h"

namespace qlm {
namespace algorithm {
namespace {

using CostMap = std::map<PathKey, PathCost>;

std::string robotName(int i) { return "R" + std::to_string(100 + i); }

// The old way: each robot's own copy of the base map, a raise made in every
// other robot's copy.
struct PlainCosts {
  std::map<std::string, CostMap> robots;

  void byPath(const std::string& robot, const std::vector<PathKey>& path, double cost) {
    for (auto& [name, costs] : robots) {
      if (name == robot) continue;
      for (const auto& key : path) test::plainRaise(costs, key, cost);
    }
  }
  void byBlock(const TopoGraph& graph, const std::vector<std::string>& blocks, const std::string& robot,
               double cost) {
    for (auto& [name, costs] : robots) {
      if (name == robot) continue;
      for (const auto& block : blocks) {
        auto cross = graph.crossblockPath.find(block);
        if (cross != graph.crossblockPath.end()) {
          for (const auto& key : cross->second) test::plainRaise(costs, key, cost);
          continue;
        }
        auto named = graph.pathNames.find(block);
        if (named != graph.pathNames.end()) test::plainRaise(costs, named->second, cost);
      }
    }
  }
};

void loadNetwork(AstarTopology& topo, int robots) {
  topo.clear();
  test::insertArea(topo, "A", test::mixedGrid(24, 18, 1.5, 11));
  for (int i = 0; i < robots; ++i) topo.insertRobot("G", robotName(i));
  topo.mutexRegions["M1"] = Region{"A", {{5, 5}, {12, 5}, {12, 11}, {5, 11}}};
  topo.mutexRegions["M2"] = Region{"A", {{20, 2}, {26, 2}, {26, 8}, {20, 8}}};
  topo.blockGroups["BG1"] = {"M1"};
  topo.blockGroups["BG2"] = {"M2", "M1"};
  topo.init();
  topo.setNoiseSource([] { return 0; });
}

TEST(SharedCosts, EveryRobotsCostsAndRoutesAreThoseOfItsOwnRaisedCopy) {
  constexpr int kRobots = 100;
  AstarTopology topo;
  loadNetwork(topo, kRobots);
  const TopoGraph& graph = topo.groups.at("G");
  ASSERT_GT(graph.crossblockPath.at("M1").size(), 0u);

  std::mt19937 rng(3);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  std::vector<std::string> names;
  for (const auto& entry : graph.robots) names.push_back(entry.first);

  for (int pass = 0; pass < 2; ++pass) {
    topo.resetRobotMaps();
    PlainCosts plain;
    for (const auto& name : names) plain.robots[name] = graph.baseMap;
    // A pass: every robot raises its occupied path (a walk of a few paths)
    // with its own factor, some a second time, a few raise block groups,
    // and one name that is no robot of the group raises too.
    for (int r = 0; r < kRobots + 30; ++r) {
      const std::string who = r < kRobots ? names[static_cast<size_t>(r)] : r == kRobots ? "outsider"
                                                                          : names[pick(names.size())];
      std::vector<PathKey> path;
      auto at = std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())));
      for (int k = 0; k < 6; ++k) {
        path.push_back(at->first);
        auto next = graph.paths.lower_bound(PathKey{at->first.second, INT32_MIN});
        if (next == graph.paths.end() || next->first.first != at->first.second) break;
        at = next;
      }
      const double factor = 0.5 + static_cast<double>(pick(1000)) / 337.0;
      topo.updateCostByPath(who, path, factor);
      plain.byPath(who, path, factor);
      if (r % 9 == 0) {
        const std::string group = r % 2 ? "BG1" : "BG2";
        topo.updateCurrentmapByBlock(who, group, factor * 3.0);
        plain.byBlock(graph, topo.blockGroups.at(group), who, factor * 3.0);
      }
    }

    for (const auto& name : names) {
      for (const auto& [key, entry] : plain.robots[name]) {
        double cost = 0.0;
        ASSERT_TRUE(topo.robotPathCost(name, key, cost));
        ASSERT_EQ(std::memcmp(&cost, &entry.cost, sizeof cost), 0)
            << name << " " << key.first << "," << key.second << ": " << cost << " != " << entry.cost;
      }
    }

    // Routes: the plain search over the robot's own copy.
    int routes = 0;
    for (int q = 0; q < 600; ++q) {
      // Raises made between searches, as the pass makes them robot by robot
      // (paths raised already and paths not raised yet), count from the
      // next search on.
      if (q % 40 == 39) {
        const std::string& who = names[pick(names.size())];
        const std::vector<PathKey> path{
            std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())))->first};
        topo.updateCostByPath(who, path, 4.0);
        plain.byPath(who, path, 4.0);
      }
      const std::string& name = names[pick(names.size())];
      const int32_t from = std::next(graph.landmarks.begin(), static_cast<long>(pick(graph.landmarks.size())))->first;
      const int32_t to = std::next(graph.landmarks.begin(), static_cast<long>(pick(graph.landmarks.size())))->first;
      std::vector<int32_t> out;
      const bool found = topo.AStarBasedOnPath(name, from, to, out);
      const auto plainResult = test::plainSearch(plain.robots[name], graph.landmarks, true, from, from, to,
                                                 topo.angleFactor, topo.curveFactor, [] { return 0; });
      ASSERT_EQ(found, plainResult.found) << name << " " << from << "-" << to;
      if (found) {
        std::vector<int32_t> expected(plainResult.reversed.rbegin(), plainResult.reversed.rend());
        if (expected.size() == 1) expected.push_back(from);
        ASSERT_EQ(out, expected) << name << " " << from << "-" << to;
      }
      ASSERT_EQ(topo.lastExpansions(), plainResult.expansions) << name << " " << from << "-" << to;
      routes += found && out.size() > 2;
    }
    EXPECT_GT(routes, 200);
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
