// The searches over the topology: results and prefixes from a robot's
// position, the result cache and its bound, searches on a robot's penalised map, path
// abstraction and the failure results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>

#include "planning/astar_topology.h"
#include "planning/path_length_front.h"
#include "planning/path_result_cache.h"
#include "site_maps.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

using test::LogCapture;
using test::loadFixture;
using Ids = std::vector<int32_t>;

TEST(AStarAlgorithm, ResultAndPrefixRules) {
  AstarTopology topo;
  loadFixture(topo);
  const double diagonal = std::hypot(2.0, 2.0);
  struct Case {
    const char* what;
    TopoPos start;
    int32_t target;
    double result;
    Ids path;
  } cases[] = {
      {"target is the end of the current path", {3, 7, 0.25}, 7, 1.5, {3, 7}},
      {"current path nearly done: no prefix", {3, 7, 0.9999995}, 12, 2.0, {7, 12}},
      {"first step back to the source: no prefix", {2, 3, 0.5}, 2, 2.0, {3, 2}},
      {"prefix with the rest of the current path", {1, 2, 0.5}, 7, 5.0, {1, 2, 3, 7}},
      {"across both areas", {1, 2, 0.0}, 13, 10.0, {1, 2, 3, 7, 12, 13}},
      {"standing on a landmark", {7, 7, 0.0}, 7, 0.0, {7, 7}},
      {"route back over the source: no prefix", {2, 3, 0.5}, 1, 4.0, {3, 2, 1}},
      {"whole current path as prefix", {5, 3, 0.0}, 1, 4.0 + diagonal, {5, 3, 2, 1}},
      {"unreachable target", {1, 2, 0.0}, 9, -1.0, {}},
  };
  for (const auto& c : cases) {
    Ids out{42};
    EXPECT_NEAR(topo.AStarAlgorithm("R1", c.start, c.target, out, true), c.result, 1e-9) << c.what;
    EXPECT_EQ(out, c.path) << c.what;
  }
}

TEST(AStarAlgorithm, RepeatedQueryIsAnsweredFromCache) {
  AstarTopology topo;
  loadFixture(topo);
  LogCapture logs;
  struct Case {
    TopoPos start;
    int32_t target;
  } cases[] = {{{1, 2, 0.5}, 13}, {{1, 2, 0.5}, 9}};
  for (const auto& c : cases) {
    Ids first;
    Ids second;
    const double fresh = topo.AStarAlgorithm("R1", c.start, c.target, first, true);
    EXPECT_GT(topo.lastExpansions(), 0);
    logs.clear();
    const double cached = topo.AStarAlgorithm("R1", c.start, c.target, second, true);
    EXPECT_EQ(topo.lastExpansions(), 0);
    EXPECT_EQ(cached, fresh);
    EXPECT_EQ(second, first);
    // "[R1][AStartCost|<ms>|0|..." with the cache flag set.
    bool lineSeen = false;
    for (const auto& line : logs.lines()) {
      if (line.text.rfind("[R1][AStartCost|", 0) != 0) continue;
      lineSeen = true;
      EXPECT_NE(line.text.find("|0|"), std::string::npos) << line.text;
      EXPECT_NE(line.text.find("|true|"), std::string::npos) << line.text;
      EXPECT_EQ(line.function, "qlm::algorithm::AstarTopology::AStarAlgorithm");
    }
    EXPECT_TRUE(lineSeen);
  }
  EXPECT_EQ(topo.groups.at("G").pathCache.at({2, 9}).cost, -1.0);
}

TEST(AStarAlgorithm, SeededNoiseGivesReproducibleSearches) {
  AstarTopology a;
  AstarTopology b;
  loadFixture(a);
  loadFixture(b);
  a.seedNoise(11);
  b.seedNoise(11);
  for (int32_t target : {13, 4, 8, 5}) {
    Ids pa;
    Ids pb;
    EXPECT_EQ(a.AStarAlgorithm("R1", TopoPos{1, 2, 0.3}, target, pa, false),
              b.AStarAlgorithm("R1", TopoPos{1, 2, 0.3}, target, pb, false));
    EXPECT_EQ(pa, pb);
    EXPECT_EQ(a.lastExpansions(), b.lastExpansions());
  }
}

// Two routes whose first steps have exactly the same estimate: both must be
// kept in the open set, or the search dead-ends in the wrong one.
TEST(AStarSearch, EqualEstimatesAreAllExplored) {
  MapInput m;
  m.fileName = "tie.smap";
  m.points = {{"LM1", "", {0, 0}, 0, false}, {"LM2", "", {1, 1}, 0, false},
              {"LM3", "", {1, -1}, 0, false}, {"LM4", "", {3, 0}, 0, false}};
  test::twoWay(m, "LM1", "LM2", {0, 0}, {1, 1});  // LM2 leads nowhere else
  m.curves.push_back(test::straight("LM1", "LM3", {0, 0}, {1, -1}));
  m.curves.push_back(test::straight("LM3", "LM4", {1, -1}, {3, 0}));
  MapTables tables;
  std::string error;
  ASSERT_TRUE(buildMapTables("T", m, tables, error)) << error;
  AstarTopology topo;
  topo.insert("G", "R1", "T", "tie", tables.paths, tables.landmarks, tables.bins);
  topo.init();
  topo.setNoiseSource([] { return 0; });

  Ids out;
  ASSERT_TRUE(topo.AStarBasedOnPath("R1", 1, 4, out));
  EXPECT_EQ(out, (Ids{1, 3, 4}));
  EXPECT_GT(topo.AStarAlgorithm("R1", TopoPos{1, 1, 0.0}, 4, out, false), 0.0);
  EXPECT_EQ(out, (Ids{1, 3, 4}));
}

TEST(AStarBasedOnPath, FollowsTheRobotsPenalisedMap) {
  AstarTopology topo;
  loadFixture(topo);
  struct Case {
    const char* what;
    const char* robot;
    double penalty;  // added by R1's occupied path (2,3)
    int32_t start;
    int32_t target;
    bool found;
    Ids path;
  } cases[] = {
      {"no penalty: the straight way", "R2", 0.0, 1, 7, true, {1, 2, 3, 7}},
      {"other robot's path is avoided", "R2", 100.0, 1, 7, true, {1, 5, 3, 7}},
      {"own path is not penalised", "R1", 100.0, 1, 7, true, {1, 2, 3, 7}},
      {"start equals target", "R2", 0.0, 3, 3, true, {3, 3}},
      {"unreachable", "R2", 0.0, 1, 9, false, {}},
  };
  for (const auto& c : cases) {
    topo.resetRobotMaps();
    if (c.penalty > 0.0) topo.updateCostByPath("R1", {{2, 3}}, c.penalty);
    Ids out{42};
    EXPECT_EQ(topo.AStarBasedOnPath(c.robot, c.start, c.target, out), c.found) << c.what;
    if (c.found) {
      EXPECT_EQ(out, c.path) << c.what;
    }
  }
}

TEST(AbstractPath, KeepsKeyPoints) {
  AstarTopology topo;
  loadFixture(topo);
  struct Case {
    const char* what;
    Ids path;
    Ids expected;
  } cases[] = {
      {"short path unchanged", {1, 2, 3}, {1, 2, 3}},
      {"after a branch only branch or dead-end points, no last", {1, 2, 3, 7, 12, 13}, {1, 2, 3}},
      {"no branch: every point", {7, 12, 13}, {7, 12, 13}},
      {"one-way side paths are no branch", {3, 8, 7}, {3, 8, 7}},
      {"branch in the middle", {2, 3, 4}, {2, 3}},
      {"single point", {5}, {5}},
  };
  for (const auto& c : cases) {
    Ids out{42};
    EXPECT_TRUE(topo.abstractPath("R1", c.path, out)) << c.what;
    EXPECT_EQ(out, c.expected) << c.what;
  }
  LogCapture logs;
  Ids out{42};
  EXPECT_FALSE(topo.abstractPath("R1", {1, 99, 3}, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(logs.contains("The landmark is invalid. Id =  99"));
}

TEST(TopologyFailures, UnknownRobotsGroupsAndLandmarksGiveFailureAndLogLine) {
  AstarTopology topo;
  loadFixture(topo);
  topo.insertRobot("Elsewhere", "R9");  // a robot whose group has no topology
  struct Case {
    const char* robot;
    TopoPos start;
    int32_t target;
    const char* log;
  } cases[] = {
      {"Ghost", {1, 2, 0.5}, 7, "no robot Ghost"},
      {"R9", {1, 2, 0.5}, 7, "no group Elsewhere"},
      {"R1", {1, 98, 0.5}, 7, "no start id"},
      {"R1", {1, 2, 0.5}, 99, "no end id"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    Ids out{42};
    EXPECT_EQ(topo.AStarAlgorithm(c.robot, c.start, c.target, out, false), -1.0) << c.robot << " " << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
    logs.clear();
    EXPECT_FALSE(topo.AStarBasedOnPath(c.robot, c.start.targetId, c.target, out)) << c.log;
    EXPECT_TRUE(logs.contains(c.log)) << c.log;
  }
  for (const char* robot : {"Ghost", "R9"}) {
    LogCapture logs;
    Ids out{42};
    EXPECT_FALSE(topo.abstractPath(robot, {1, 2, 3}, out));
    std::vector<TopoPos> positions{{5, 6, 0.5}};
    EXPECT_FALSE(topo.locateOnPath(robot, Pose{0, 0, 0}, "A", positions));
    EXPECT_EQ(positions.size(), 1u);  // left as it was
    EXPECT_EQ(logs.lines().size(), 2u) << robot;
  }

  AstarTopology empty;
  empty.insert("G", "R1", "A", "a", {}, {}, {});
  empty.init();
  LogCapture logs;
  Ids out;
  EXPECT_EQ(empty.AStarAlgorithm("R1", TopoPos{1, 2, 0.0}, 3, out, false), -1.0);
  EXPECT_TRUE(logs.contains("no path. fail to plan path"));
  std::vector<TopoPos> positions;
  EXPECT_FALSE(empty.locateOnPath("R1", Pose{}, "A", positions));
}

TEST(AStarCache, StaysAtItsBoundUnderManyDistinctSearches) {
  AstarTopology topo;
  topo.setPathCacheCapacity(16);
  topo.clear();
  test::insertArea(topo, "A", test::straightGrid(12, 10));
  topo.init();
  const PathResultCache& cache = topo.groups.at("G").pathCache;
  EXPECT_EQ(cache.capacity(), 16u);
  Ids out;
  size_t searches = 0;
  for (int32_t from = 1; from <= 120; from += 7) {
    for (int32_t target = 1; target <= 120; target += 3) {
      topo.AStarAlgorithm("R1", TopoPos{from, from, 0.0}, target, out, false);
      ASSERT_LE(cache.size(), 16u);
      ++searches;
    }
  }
  EXPECT_GT(searches, 500u);
  EXPECT_EQ(cache.size(), 16u);
  // The last searches are the ones kept.
  EXPECT_EQ(cache.count({120, 118}), 1u);
  EXPECT_EQ(cache.count({1, 1}), 0u);

  topo.setPathCacheCapacity(4);
  EXPECT_EQ(cache.size(), 4u);
  EXPECT_EQ(cache.count({120, 118}), 1u);
  topo.setPathCacheCapacity(0);
  topo.AStarAlgorithm("R1", TopoPos{1, 1, 0.0}, 5, out, false);
  EXPECT_TRUE(cache.empty());
}

TEST(AStarCache, LeastRecentlyUsedEntryGoesFirst) {
  const CachedPath path{{3, 2, 1}, 2.0};
  PathResultCache cache(3);
  for (int32_t k = 1; k <= 3; ++k) cache.put({k, 0}, path);
  ASSERT_NE(cache.find({1, 0}), nullptr);  // 1 is now the most recent; 2 the least
  cache.put({4, 0}, path);
  EXPECT_EQ(cache.count({2, 0}), 0u);
  EXPECT_EQ(cache.count({1, 0}), 1u);
  cache.put({3, 0}, CachedPath{{7}, 0.0});  // replacing an entry uses it
  PathResultCache copy = cache;              // a copy keeps the order of use
  copy.put({5, 0}, path);
  EXPECT_EQ(copy.count({1, 0}), 0u);
  EXPECT_EQ(copy.at({3, 0}).ids, Ids{7});
  EXPECT_EQ(cache.size(), 3u);  // the original is untouched
  EXPECT_EQ(cache.count({5, 0}), 0u);
  cache.setCapacity(1);
  EXPECT_EQ(cache.count({3, 0}), 1u);
  EXPECT_EQ(cache.size(), 1u);

  // The same through the searches: a hit renews an entry, a miss on a full
  // cache drops the least recently used one.
  AstarTopology topo;
  loadFixture(topo);
  topo.setPathCacheCapacity(2);
  Ids out;
  auto expansions = [&](int32_t target) {
    topo.AStarAlgorithm("R1", TopoPos{1, 2, 0.5}, target, out, false);
    return topo.lastExpansions();
  };
  EXPECT_GT(expansions(13), 0);
  EXPECT_GT(expansions(7), 0);
  EXPECT_EQ(expansions(13), 0);
  EXPECT_GT(expansions(4), 0);  // drops 7, kept 13
  EXPECT_EQ(expansions(13), 0);
  EXPECT_GT(expansions(7), 0);
}

// Without noise a search is a function of its input, so the cache, full or
// bounded small, must answer exactly what a search without cache gives.
TEST(AStarCache, ResultsWithCacheBoundedSmallAndOffAreIdentical) {
  AstarTopology topos[3];
  const size_t capacities[3] = {PathResultCache::DEFAULT_CAPACITY, 7, 0};
  for (int i = 0; i < 3; ++i) {
    topos[i].setPathCacheCapacity(capacities[i]);
    topos[i].setAngleFactor(0.7);
    topos[i].setCurveFactor(0.05);
    topos[i].clear();
    test::insertArea(topos[i], "A", test::mixedGrid(16, 12, 1.5, 7));
    topos[i].init();
    topos[i].setNoiseSource([] { return 0; });
  }
  const TopoGraph& graph = topos[0].groups.at("G");
  std::mt19937 rng(5);
  auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // A few starts and targets, so that pairs come back often.
  std::vector<PathKey> starts;
  std::vector<int32_t> targets;
  for (int k = 0; k < 12; ++k) {
    starts.push_back(std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())))->first);
    targets.push_back(std::next(graph.landmarks.begin(), static_cast<long>(pick(graph.landmarks.size())))->first);
  }
  int hits[3] = {0, 0, 0};
  int found = 0;
  for (int q = 0; q < 1500; ++q) {
    const PathKey on = starts[pick(starts.size())];
    const TopoPos start{on.first, on.second, std::uniform_real_distribution<double>(0, 1)(rng)};
    const int32_t target = targets[pick(targets.size())];
    Ids out[3];
    double result[3];
    for (int i = 0; i < 3; ++i) {
      result[i] = topos[i].AStarAlgorithm("R1", start, target, out[i], false);
      hits[i] += topos[i].lastExpansions() == 0;
    }
    for (int i = 1; i < 3; ++i) {
      ASSERT_EQ(std::memcmp(&result[i], &result[0], sizeof(double)), 0) << "query " << q << " capacity " << capacities[i];
      ASSERT_EQ(out[i], out[0]) << "query " << q << " capacity " << capacities[i];
    }
    found += result[0] >= 0.0;
  }
  EXPECT_GT(found, 750);
  EXPECT_GT(hits[0], 1300);
  EXPECT_GT(hits[1], 50);
  EXPECT_LT(hits[1], hits[0]);
  EXPECT_LE(topos[1].groups.at("G").pathCache.size(), 7u);
}

// A network of two unlinked parts with one-way, curved and missing links,
// the noise seeded or off.
void buildTwoPartNetwork(AstarTopology& topo, bool noisy, uint32_t seed) {
  topo.setAngleFactor(0.7);
  topo.setCurveFactor(0.05);
  topo.clear();
  test::insertArea(topo, "A", test::mixedGrid(16, 12, 1.5, 11));
  // A part of the network not linked to the first.
  test::insertArea(topo, "B", test::mixedGrid(6, 6, 1.5, 12, 1001, {40, 0}));
  topo.init();
  if (noisy) {
    topo.seedNoise(seed);
  } else {
    topo.setNoiseSource([] { return 0; });
  }
}

// What the scheduler asks without searching: whether a search finds a path
// and how short it can be, checked against the search itself on a network
// of two unlinked parts with one-way, curved and missing links, with the
// noise on and off.
TEST(AStarWithoutSearch, ReachabilityAndLowerBoundAgreeWithTheSearch) {
  for (const bool noisy : {false, true}) {
    AstarTopology topo;
    buildTwoPartNetwork(topo, noisy, 3);
    const TopoGraph& graph = topo.groups.at("G");
    std::mt19937 rng(9);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    int found = 0;
    int missing = 0;
    for (int q = 0; q < 3000; ++q) {
      const PathKey on = std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())))->first;
      const TopoPos start{on.first, on.second, std::uniform_real_distribution<double>(0, 1)(rng)};
      // Now and then a target that is no landmark.
      const int32_t target = q % 97 == 0 ? 99999
                                         : std::next(graph.landmarks.begin(),
                                                     static_cast<long>(pick(graph.landmarks.size())))->first;
      Ids out;
      const double cost = topo.AStarAlgorithm("R1", start, target, out, false);
      ASSERT_EQ(topo.pathExists("R1", start, target), cost >= 0.0) << "query " << q;
      const double bound = topo.pathCostLowerBound("R1", start, target);
      if (cost >= 0.0) {
        ASSERT_LE(bound, cost) << "query " << q;
        ASSERT_GE(bound, 0.0) << "query " << q;
        ++found;
      } else {
        ++missing;
      }
    }
    EXPECT_GT(found, 1000) << noisy;
    EXPECT_GT(missing, 300) << noisy;
    EXPECT_GT(topo.pathLengthRatio("R1"), 0.5) << "straight and curved links are no shorter than their chords";
  }
  EXPECT_FALSE(AstarTopology().pathExists("R1", TopoPos{1, 2, 0.5}, 2));
  EXPECT_EQ(AstarTopology().pathCostLowerBound("R1", TopoPos{1, 2, 0.5}, 2), -1.0);
}

// The shortest-walk front's bounds, grown fully or only part of the way,
// against the search from each of a robot's start positions (the best of
// them), on the network of two unlinked parts with the noise on and off:
// never above what the search gives, -1 exactly where no search finds a
// path, and final once the front reached the target.
TEST(PathLengthFront, BoundsNeverExceedTheSearch) {
  for (const bool noisy : {false, true}) {
    AstarTopology topo;
    buildTwoPartNetwork(topo, noisy, 5);
    const TopoGraph& graph = topo.groups.at("G");
    std::mt19937 rng(13);
    auto pick = [&rng](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    PathLengthFront front;
    int reached = 0;
    int partial = 0;
    int missing = 0;
    for (int q = 0; q < 400; ++q) {
      const PathKey on = std::next(graph.paths.begin(), static_cast<long>(pick(graph.paths.size())))->first;
      const double p = std::uniform_real_distribution<double>(0, 1)(rng);
      // Between two landmarks: both ends are starts, as for a robot.
      const std::vector<TopoPos> starts{{on.first, on.second, p}, {on.second, on.first, 1.0 - p}};
      ASSERT_TRUE(front.start(topo, "R1", starts));
      // One front answers several targets, some only part of the way.
      for (int t = 0; t < 8; ++t) {
        const int32_t target =
            std::next(graph.landmarks.begin(), static_cast<long>(pick(graph.landmarks.size())))->first;
        double best = -1.0;
        for (const TopoPos& start : starts) {
          Ids out;
          const double cost = topo.AStarAlgorithm("R1", start, target, out, false);
          if (cost >= 0.0 && (best < 0.0 || cost < best)) best = cost;
        }
        const double enough = t % 3 == 0 ? std::uniform_real_distribution<double>(0, 20)(rng)
                                         : std::numeric_limits<double>::infinity();
        const double bound = front.lowerBound(target, enough);
        SCOPED_TRACE("query " + std::to_string(q) + " target " + std::to_string(target));
        if (best >= 0.0) {
          ASSERT_GE(bound, 0.0);
          ASSERT_LE(bound, best);
          ++(front.reached() ? reached : partial);
        } else if (front.reached() || std::isinf(enough)) {
          ASSERT_EQ(bound, -1.0);
          ++missing;
        }
      }
    }
    EXPECT_GT(reached, 1000) << noisy;
    EXPECT_GT(partial, 50) << noisy;
    EXPECT_GT(missing, 300) << noisy;
  }
  AstarTopology empty;
  PathLengthFront none;
  EXPECT_FALSE(none.start(empty, "R1", {TopoPos{1, 2, 0.5}}));
  EXPECT_EQ(none.lowerBound(2, 1.0), -1.0);
}

// On straight two-way links, with no turn or curve cost, the search's path
// is a shortest walk: the front's bound is that length less its margin.
TEST(PathLengthFront, BoundIsTheShortestWalkOnAStraightGrid) {
  AstarTopology topo;
  topo.setAngleFactor(0.0);
  topo.setCurveFactor(0.0);
  topo.clear();
  test::insertArea(topo, "A", test::straightGrid(9, 7));
  topo.init();
  topo.setNoiseSource([] { return 0; });
  PathLengthFront front;
  for (int32_t from = 1; from <= 63; from += 5) {
    ASSERT_TRUE(front.start(topo, "R1", {TopoPos{from, from, 1.0}}));
    for (int32_t to = 1; to <= 63; ++to) {
      Ids out;
      const double cost = topo.AStarAlgorithm("R1", TopoPos{from, from, 1.0}, to, out, false);
      const double bound = front.lowerBound(to, std::numeric_limits<double>::infinity());
      ASSERT_TRUE(front.reached());
      EXPECT_NEAR(bound, cost, 1e-6) << from << " -> " << to;
      EXPECT_LE(bound, cost) << from << " -> " << to;
    }
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
