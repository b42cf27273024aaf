// Robot placement and the topological A* against their plain reference
// forms, on seeded random poses and queries over generated grids and the
// demo site, with the site reloaded between rounds.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "planning/astar_topology.h"
#include "site_maps.h"
#include "topology_oracles.h"

namespace qlm {
namespace algorithm {
namespace {

// Feeds the same seeded random inputs to the library's indexed forms and to the plain reference
// forms and requires equal results. sites() supplies the maps, load() puts one site into the
// topology, and poses and queries are then drawn from the graph that load() left there. Each test
// keeps a single topology for all its sites, so anything left over from an earlier site would show
// up as a difference. The seeds are fixed, so a failing case comes back on the next run.
struct SiteArea {
  std::string area;
  MapInput map;
};

struct Site {
  const char* what;
  std::string group;
  std::vector<SiteArea> areas;
};

std::vector<Site> sites() {
  return {
      {"mixed grid in two overlapping areas",
       "G",
       {{"A", test::mixedGrid(16, 12, 1.5, 7)}, {"B", test::mixedGrid(8, 8, 2.0, 8, 1000, {5.0, 5.0})}}},
      {"straight grid with equal routes", "G", {{"A", test::straightGrid(20, 15)}}},
      {"demo site", "LatentLifters", {{"Floor1", test::demoFloor(1)}, {"Floor2", test::demoFloor(2)}}},
  };
}

// Loads a site as a scene load: robots R1 and R2 in the site's group.
void load(AstarTopology& topo, const Site& site) {
  // Two sites use the group name G, so the topology is emptied before the next site's paths go in
  // under the same name.
  topo.clear();
  SampleBudget budget;
  for (const auto& [area, map] : site.areas) {
    MapTables tables;
    std::string error;
    ASSERT_TRUE(buildMapTables(area, map, tables, error, budget)) << error;
    topo.areas.push_back(area);
    topo.insert(site.group, "R1", area, mapBaseName(map.fileName), tables.paths, tables.landmarks, tables.bins);
    topo.insertRobot(site.group, "R2");
  }
  topo.init();
}

std::string text(const std::vector<TopoPos>& list) {
  std::ostringstream s;
  // 17 significant digits tell any two doubles apart, so positions that differ only in the last
  // bit still print differently.
  s.precision(17);
  for (const auto& p : list) s << "(" << p.sourceId << "," << p.targetId << "," << p.percentage << ")";
  return s.str();
}

// Poses on samples (with the curve's heading, its reverse or any heading),
// near samples, anywhere over the site, far off it and non-finite, each on
// the curve's area or another.
class PoseSource {
 public:
  // Borrows raw pointers to the graph's curves, so a PoseSource must not be used after the next
  // load. The box is the landmarks' extent widened by 2 on each side: landmarks with x from 0 to
  // 15 give -2 to 17.
  PoseSource(const TopoGraph& graph, const std::vector<std::string>& areas, uint32_t seed)
      : rng_(seed), areas_(areas) {
    for (const auto& entry : graph.paths) curves_.push_back(entry.second.get());
    for (const auto& [id, lm] : graph.landmarks) {
      low_.x = std::min(low_.x, lm.x - 2);
      low_.y = std::min(low_.y, lm.y - 2);
      high_.x = std::max(high_.x, lm.x + 2);
      high_.y = std::max(high_.y, lm.y + 2);
    }
  }

  // Draws a curve and one of its samples first, then the kind of pose: 30% on the sample, 35% near
  // it, 30% anywhere in the box and 5% far off or non-finite. Each curve needs at least one point
  // and a heading for each point.
  void next(Pose& pose, std::string& area) {
    const CubicBezier& curve = *curves_[pick(curves_.size())];
    const size_t i = pick(curve.points.size());
    const Point at = curve.points[i];
    const double heading = curve.headings[i];
    area = uniform(0, 1) < 0.9 ? curve.areaName : areas_[pick(areas_.size())];
    const double kind = uniform(0, 1);
    if (kind < 0.3) {
      const double turns[] = {0.0, PI, -PI, uniform(-PI, PI)};
      pose = Pose{at.x, at.y, heading + turns[pick(4)]};
    } else if (kind < 0.65) {
      // Offsets up to 0.3 fall on both sides of the 0.1 distance within which plainLocate lists
      // further paths, and headings up to 4 lie beyond PI, so they need normalizing.
      pose = Pose{at.x + uniform(-0.3, 0.3), at.y + uniform(-0.3, 0.3), uniform(-4, 4)};
    } else if (kind < 0.95) {
      pose = Pose{uniform(low_.x, high_.x), uniform(low_.y, high_.y), uniform(-PI, PI)};
    } else {
      const double odd[] = {1e3, 2e6, -5e7, NAN, INFINITY};
      pose = Pose{at.x + odd[pick(5)], at.y, pick(3) == 0 ? NAN : 0.0};
    }
  }

 private:
  // The bounds are inclusive and n must be at least 1, because n - 1 wraps round for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }

  std::mt19937 rng_;
  std::vector<std::string> areas_;
  std::vector<const CubicBezier*> curves_;
  // The box starts inside out, so the first landmark sets both corners.
  Point low_{1e18, 1e18};
  Point high_{-1e18, -1e18};
};

// One topology loads the sites in turn: each load must replace the index.
TEST(TopologyOracle, LocateOnPathGivesThePlainScansPositions) {
  AstarTopology topo;
  for (const Site& site : sites()) {
    load(topo, site);
    const TopoGraph& graph = topo.groups.at(site.group);
    // No curve lies in "Nowhere", so a pose there checks the fallback: plainLocate then answers
    // with the group's first path.
    std::vector<std::string> areas{"Nowhere"};
    for (const auto& a : site.areas) areas.push_back(a.area);
    PoseSource poses(graph, areas, 1234u);
    int mismatches = 0;
    for (int k = 0; k < 2000 && mismatches < 5; ++k) {
      Pose pose;
      std::string area;
      poses.next(pose, area);
      // The list starts with a stale entry, so the comparison fails unless locateOnPath discards
      // what it was given.
      std::vector<TopoPos> indexed{{99, 99, 0.5}};
      std::vector<TopoPos> plain;
      ASSERT_TRUE(topo.locateOnPath("R2", pose, area, indexed));
      test::plainLocate(graph, pose, area, plain);
      if (!(indexed == plain)) {
        ++mismatches;
        ADD_FAILURE() << site.what << " pose (" << pose.x << "," << pose.y << "," << pose.theta << ") in " << area
                      << ": " << text(indexed) << " instead of " << text(plain);
      }
    }
  }
}

// The same tie-breaking values for the library's search and the plain one.
std::function<int()> seededNoise(uint32_t seed) {
  // Copies of the returned function share one generator through the pointer, while each call of
  // seededNoise starts the sequence anew.
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<int>((*rng)() % 32768u); };
}

// Equal results need both searches to draw their noise in the same order, because each value goes
// into a node's estimate and so decides which node is expanded next.
TEST(TopologyOracle, SearchesFindThePlainSearchsPaths) {
  AstarTopology topo;
  topo.setAngleFactor(0.7);
  topo.setCurveFactor(0.05);
  for (const Site& site : sites()) {
    load(topo, site);
    TopoGraph& graph = topo.groups.at(site.group);
    std::vector<PathKey> keys;
    for (const auto& entry : graph.paths) keys.push_back(entry.first);
    std::vector<int32_t> ids;
    for (const auto& entry : graph.landmarks) ids.push_back(entry.first);
    std::mt19937 rng(99);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int found = 0;
    for (uint32_t q = 0; q < 300; ++q) {
      const PathKey on = keys[pick(keys.size())];
      const TopoPos start{on.first, on.second, std::uniform_real_distribution<double>(0, 1)(rng)};
      const int32_t target = ids[pick(ids.size())];

      // Without this, the entry read below could come from an earlier query with the same start
      // and target.
      graph.pathCache.clear();
      topo.setNoiseSource(seededNoise(q));
      std::vector<int32_t> out;
      topo.AStarAlgorithm("R1", start, target, out, false);
      const auto plain = test::plainSearch(graph.baseMap, graph.landmarks, false, start.targetId, start.sourceId,
                                           target, topo.angleFactor, topo.curveFactor, seededNoise(q));
      // The cached ids run from target back to start, as plain.reversed does. An entry is expected
      // even when nothing was found, with an empty list.
      const CachedPath& cached = graph.pathCache.at({start.targetId, target});
      ASSERT_EQ(cached.ids, plain.reversed) << site.what << " query " << q;
      ASSERT_EQ(topo.lastExpansions(), plain.expansions) << site.what << " query " << q;
      found += plain.found;

      // Robot R1 plans around R2's occupied paths.
      topo.resetRobotMaps();
      std::vector<PathKey> occupied;
      // Keys may repeat: one drawn twice, or together with its reverse, is raised by 2 * 7.5 = 15.
      for (int k = 0; k < 20; ++k) occupied.push_back(keys[pick(keys.size())]);
      topo.updateCostByPath("R2", occupied, 7.5);
      const int32_t from = ids[pick(ids.size())];
      topo.setNoiseSource(seededNoise(q + 1000));
      const bool ok = topo.AStarBasedOnPath("R1", from, target, out);
      // R1's map: a copy of the base map with R2's raises.
      std::map<PathKey, PathCost> robotMap = graph.baseMap;
      for (const PathKey& key : occupied) test::plainRaise(robotMap, key, 7.5);
      // Passing from twice leaves the robot without an incoming path, so its heading counts as 0
      // unless a path leads from the landmark to itself.
      const auto penalised = test::plainSearch(robotMap, graph.landmarks, true, from, from, target,
                                               topo.angleFactor, topo.curveFactor, seededNoise(q + 1000));
      ASSERT_EQ(ok, penalised.found) << site.what << " query " << q;
      if (ok) {
        std::vector<int32_t> expected(penalised.reversed.rbegin(), penalised.reversed.rend());
        // When start and target are the same landmark, the library gives it twice: 7 to 7 is
        // expected as 7, 7.
        if (expected.size() == 1) expected.push_back(from);
        ASSERT_EQ(out, expected) << site.what << " query " << q;
      }
      ASSERT_EQ(topo.lastExpansions(), penalised.expansions) << site.what << " query " << q;
    }
    // Guards against a run in which the searches agree merely because most of them find nothing.
    EXPECT_GT(found, 150) << site.what << ": most targets are reachable";
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
