// Building the group topology, per-robot cost maps, placing robots on the
// network and reloading a scene.
#include <gtest/gtest.h>

#include <sstream>

#include "planning/astar_topology.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

using test::LogCapture;
using test::loadFixture;

// Joins the keys in list order with a space after each one, so an expected text ends in a space
// and a change of order counts as a difference. An empty list gives an empty text.
std::string keysText(const std::vector<PathKey>& keys) {
  std::string s;
  for (const auto& k : keys) s += std::to_string(k.first) + "," + std::to_string(k.second) + " ";
  return s;
}

TEST(AstarTopology, InitBuildsGroupTables) {
  AstarTopology topo;
  loadFixture(topo);
  ASSERT_EQ(topo.groups.count("G"), 1u);
  const TopoGraph& g = topo.groups.at("G");
  EXPECT_EQ(g.name, "G");
  EXPECT_EQ(topo.robotGroup.at("R1"), "G");
  EXPECT_EQ(topo.robotGroup.at("R2"), "G");
  EXPECT_EQ(g.robots.size(), 2u);

  // The lists are compared in order, not as sets. A one-way path shows on its source only: 3 lists
  // 8, but 8 lists just 7. Landmarks 4 and 9 lead nowhere and still need an entry, because at()
  // throws on a missing id.
  const std::map<int32_t, std::vector<int32_t>> neighbours = {
      {1, {2, 5}}, {2, {1, 3}}, {3, {2, 4, 5, 7, 8}}, {4, {}}, {5, {1, 3}}, {7, {3, 12}},
      {8, {7}},    {9, {}},     {12, {7, 13}},        {13, {12}}};
  for (const auto& [id, expected] : neighbours) EXPECT_EQ(g.landmarks.at(id).neighbours, expected) << id;
  // Each area's own table carries the group's neighbours.
  EXPECT_EQ(g.areaLandmarks.at("B").at(12).neighbours, (std::vector<int32_t>{7, 13}));

  // Only labelled landmarks get into labelIds, two here, while nameIds holds all ten ids of the
  // neighbour table above.
  EXPECT_EQ(g.labelIds, (std::map<std::string, int32_t>{{"Dock", 7}, {"L1", 1}}));
  EXPECT_EQ(g.nameIds.size(), 10u);
  EXPECT_EQ(g.nameIds.at("LM4"), 4);  // no label, but named

  // The first inserted landmark of a shared id stays; each area keeps its own.
  EXPECT_EQ(g.landmarks.at(12).x, 8.0);
  // With an area given, the look-up reads that area's own table: landmark 12 has x 8.0 in the
  // group table but 0.0 in B. It returns false both for a landmark the area lacks and for an
  // unknown area.
  Landmark inB;
  ASSERT_TRUE(g.getLandmark(12, "B", inB));
  EXPECT_EQ(inB.x, 0.0);
  EXPECT_EQ(inB.area, "B");
  Landmark none;
  EXPECT_FALSE(g.getLandmark(1, "B", none));
  EXPECT_FALSE(g.getLandmark(1, "Nowhere", none));

  // A two-way connection is two keys, each with oneWay false, as with 1,2 and 2,1. A one-way path
  // has its flag set on the single key it is stored under.
  struct Way {
    PathKey key;
    bool oneWay;
  } ways[] = {{{1, 2}, false}, {{2, 1}, false}, {{3, 8}, true}, {{8, 7}, true}, {{3, 4}, true}, {{12, 13}, false}};
  for (const auto& w : ways) EXPECT_EQ(g.baseMap.at(w.key).oneWay, w.oneWay) << w.key.first << "," << w.key.second;
  // Equal sizes plus the look-up of each key below prove that the cost map and the paths hold the
  // same keys. Each cost entry points at the group's own curve object, and its unraised cost is
  // exactly that curve's length.
  EXPECT_EQ(g.baseMap.size(), g.paths.size());
  for (const auto& [key, cost] : g.baseMap) {
    ASSERT_EQ(cost.curve, g.paths.at(key).get());
    EXPECT_EQ(cost.cost, g.paths.at(key)->getTotalLength());
  }
  EXPECT_EQ(g.pathNames.at("8-7"), (PathKey{8, 7}));
  EXPECT_EQ(g.areaMaps.at("A"), "floorA");
  EXPECT_EQ(g.mapAreas.at("floorB"), "B");
  EXPECT_EQ(g.bins.at("Bin1").binTasks.at("Load").at("operation"), "JackLoad");
}

TEST(AstarTopology, MutexRegionSplitsInsideAndCrossingPaths) {
  AstarTopology topo;
  // The capture has to exist before the scene is loaded, since the line checked at the end is
  // logged during the load.
  LogCapture logs;
  loadFixture(topo);
  const TopoGraph& g = topo.groups.at("G");
  EXPECT_EQ(keysText(g.inblockPath.at("M1")), "3,4 ");
  EXPECT_EQ(keysText(g.crossblockPath.at("M1")), "2,3 3,2 3,5 3,7 3,8 5,3 7,3 8,7 ");
  // The eight entries are the eight crossing paths listed above. Path 3,4 lies inside the region
  // and has no entry, so pathRegions alone does not tell that a path touches a region.
  EXPECT_EQ(g.pathRegions.size(), 8u);
  EXPECT_EQ(g.pathRegions.at({8, 7}), std::vector<std::string>{"M1"});
  EXPECT_EQ(g.pathRegions.count({3, 4}), 0u);
  EXPECT_TRUE(logs.contains("[G][inblockPath|M1|3,4|]"));
}

// All cases run one after another on the same topology, so each depends on the reset that ends the
// case before it.
TEST(AstarTopology, CostUpdatesAreUndoneByReset) {
  AstarTopology topo;
  loadFixture(topo);
  const TopoGraph& g = topo.groups.at("G");
  // Gives what has been added on top of the base cost in one robot's view. It works on
  // differences, so the cases need not know the path lengths.
  auto extra = [&](const std::string& robot, PathKey key) {
    double cost = 0.0;
    EXPECT_TRUE(topo.robotPathCost(robot, key, cost));
    return cost - g.baseMap.at(key).cost;
  };
  struct Case {
    const char* what;
    std::function<void()> update;
    std::vector<std::pair<PathKey, double>> raisedForR2;
  } cases[] = {
      {"occupied path applied twice adds twice",
       [&] {
         topo.updateCostByPath("R1", {{1, 2}}, 5.0);
         // The key 40,41 belongs to no path of the scene. It must be passed over without stopping
         // the update of 1,2, which gets its second 5.0 here and ends at 10.0, as does its reverse
         // 2,1.
         topo.updateCostByPath("R1", {{1, 2}, {40, 41}}, 5.0);
       },
       {{{1, 2}, 10.0}, {{2, 1}, 10.0}, {{2, 3}, 0.0}}},
      // Both directions of a two-way path are listed and each raises both.
      {"mutex block raises crossing paths only",
       [&] { topo.updateCurrentmapByBlock("R1", "BG1", 3.0); },
       {{{2, 3}, 6.0}, {{3, 2}, 6.0}, {{8, 7}, 3.0}, {{3, 4}, 0.0}, {{1, 2}, 0.0}}},
      {"path-name block raises both directions",
       [&] { topo.updateCurrentmapByBlock("R1", "BG2", 3.0); },
       {{{1, 2}, 3.0}, {{2, 1}, 3.0}, {{2, 3}, 0.0}}},
      {"unknown block and block group change nothing",
       [&] {
         // BG3 and NoGroup cover the two ways a look-up can miss, the block and the block group.
         // Both must leave every cost checked here as it was.
         topo.updateCurrentmapByBlock("R1", "BG3", 3.0);
         topo.updateCurrentmapByBlock("R1", "NoGroup", 3.0);
       },
       {{{1, 2}, 0.0}, {{2, 3}, 0.0}}},
  };
  for (auto& c : cases) {
    c.update();
    for (const auto& [key, raised] : c.raisedForR2) {
      EXPECT_EQ(extra("R2", key), raised) << c.what << " " << key.first << "," << key.second;
      // The update is made on behalf of R1, so only the other robot of the group sees dearer
      // paths. A robot whose own map were raised would be steered off the path it occupies.
      EXPECT_EQ(extra("R1", key), 0.0) << c.what << ": the caller's own map is never raised";
    }
    // Without this reset raises would pile up across cases: path 1,2 would still carry 10.0 from
    // the first case when the third expects 3.0.
    topo.resetRobotMaps();
    for (const auto& [key, raised] : c.raisedForR2) EXPECT_EQ(extra("R2", key), 0.0) << c.what << " after reset";
  }
}

TEST(AstarTopology, LocateOnPathRanksPaths) {
  AstarTopology topo;
  loadFixture(topo);
  // A percentage is a fraction from 0 to 1 measured in the direction of its own key. The same spot
  // therefore adds up to 1 over both directions: 0.25 on 12,13 is 0.75 on 13,12.
  struct Case {
    const char* what;
    Pose pose;
    const char* area;
    std::vector<TopoPos> expected;
  } cases[] = {
      {"facing along: forward path first, reverse as candidate", {1, 0, 0}, "A", {{1, 2, 0.5}, {2, 1, 0.5}}},
      {"facing back: reverse path first", {1, 0, PI}, "A", {{2, 1, 0.5}, {1, 2, 0.5}}},
      {"off the path: best only", {1, 0.5, 0}, "A", {{1, 2, 0.5}}},
      {"area without paths: first path at 0", {1, 0, 0}, "Nowhere", {{1, 2, 0.0}}},
      {"other area's coordinates", {0.5, 0, 0}, "B", {{12, 13, 0.25}, {13, 12, 0.75}}},
  };
  for (const auto& c : cases) {
    // The list starts with a stale entry to show that the call replaces the contents. If it
    // appended, the first case would return three entries instead of two.
    std::vector<TopoPos> out{{99, 99, 0.5}};
    ASSERT_TRUE(topo.locateOnPath("R1", c.pose, c.area, out)) << c.what;
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].sourceId, c.expected[i].sourceId) << c.what << " #" << i;
      EXPECT_EQ(out[i].targetId, c.expected[i].targetId) << c.what << " #" << i;
      EXPECT_NEAR(out[i].percentage, c.expected[i].percentage, 1e-9) << c.what << " #" << i;
    }
  }
}

// Text of every table a scene load builds, to compare two loads.
std::string digest(const AstarTopology& topo) {
  // Two loads compare equal if this text is equal, so a table or field that is not written here
  // cannot make them differ. Anything new that a load builds has to be added.
  std::ostringstream s;
  for (const auto& [name, g] : topo.groups) {
    s << "group " << name << "\n";
    for (const auto& [k, c] : g.paths) s << "path " << k.first << "," << k.second << " " << c->points.size() << "\n";
    for (const auto& [id, lm] : g.landmarks) {
      s << "lm " << id << " " << lm.name << " " << lm.x << " n";
      for (int32_t n : lm.neighbours) s << " " << n;
      s << "\n";
    }
    for (const auto& [area, table] : g.areaLandmarks) {
      for (const auto& [id, lm] : table) s << "area " << area << " " << id << " " << lm.neighbours.size() << "\n";
    }
    for (const auto& [k, c] : g.baseMap) s << "cost " << k.first << "," << k.second << " " << c.cost << " " << c.oneWay << "\n";
    for (const auto& [l, id] : g.labelIds) s << "label " << l << " " << id << "\n";
    for (const auto& [n, id] : g.nameIds) s << "name " << n << " " << id << "\n";
    for (const auto& [n, k] : g.pathNames) s << "pathName " << n << " " << k.first << "," << k.second << "\n";
    for (const auto& [r, l] : g.inblockPath) s << "in " << r << " " << keysText(l) << "\n";
    for (const auto& [r, l] : g.crossblockPath) s << "cross " << r << " " << keysText(l) << "\n";
    for (const auto& [k, l] : g.pathRegions) s << "regions " << k.first << "," << k.second << " " << l.size() << "\n";
    for (const auto& [r, robot] : g.robots) s << "robot " << r << " " << robot.name << "\n";
    // Raises and cached routes come from use, not from the scene. Their counts are written so that
    // leftovers of an earlier load show up as a difference.
    s << "raised " << g.raises.size() << "\n";
    s << "cache " << g.pathCache.size() << "\n";
  }
  return s.str();
}

TEST(AstarTopology, LoadingTheSameNetworkTwiceGivesTheSameGraph) {
  AstarTopology once;
  loadFixture(once);
  const std::string expected = digest(once);

  AstarTopology twice;
  loadFixture(twice);
  std::vector<int32_t> path;
  // Planning a route first puts one entry in the cache, which the next line confirms. Without it
  // the reload would have nothing to clear and the comparison would prove less.
  ASSERT_GT(twice.AStarAlgorithm("R1", TopoPos{1, 2, 0.0}, 7, path, false), 0.0);
  ASSERT_EQ(twice.groups.at("G").pathCache.size(), 1u);
  loadFixture(twice);
  EXPECT_EQ(digest(twice), expected);  // no duplicate neighbours, no cached routes

  // init alone, run again on the same tables, changes nothing either.
  twice.init();
  EXPECT_EQ(digest(twice), expected);

  // A reload with a path removed from the scene drops it.
  loadFixture(twice, false);
  EXPECT_EQ(twice.groups.at("G").paths.count({1, 5}), 0u);
  // The neighbour lists must be rebuilt along with the paths. If 5 stayed here, landmark 1 would
  // name a neighbour that no path leads to.
  EXPECT_EQ(twice.groups.at("G").landmarks.at(1).neighbours, std::vector<int32_t>{2});
}

TEST(AstarTopology, GroupsAndCopiesShareTheCurves) {
  MapTables tables;
  std::string error;
  ASSERT_TRUE(buildMapTables("A", test::mapA(), tables, error)) << error;
  // Declared outside the inner block so that it is still alive once the topology is destroyed.
  TopoGraph copy;
  {
    AstarTopology topo;
    topo.insert("G", "R1", "A", "floorA", tables.paths, tables.landmarks, tables.bins);
    topo.insert("H", "R3", "A", "floorA", tables.paths, tables.landmarks, tables.bins);
    topo.init();
    for (const char* group : {"G", "H"}) {
      // This compares the pointers, not the curves' contents: both groups must hold the very
      // objects of the tables.
      for (const auto& [key, curve] : tables.paths) EXPECT_EQ(topo.groups.at(group).paths.at(key), curve) << group;
    }
    // Copied after init, because the cost map read below is filled there.
    copy = topo.groups.at("G");
  }
  // Drops the last share outside the copy. The cost entries hold plain pointers, which stay valid
  // only as long as the copy's own paths keep the curves alive.
  tables = MapTables{};
  // The copy outlives the topology and the tables: its curves are its own share.
  for (const auto& [key, cost] : copy.baseMap) {
    ASSERT_EQ(cost.curve, copy.paths.at(key).get());
    EXPECT_EQ(cost.curve->getTotalLength(), cost.cost);
  }
}

TEST(AstarTopology, InsertRobotIntoMissingGroupIsLogged) {
  AstarTopology topo;
  loadFixture(topo);
  // Started after the load, so only the lines logged by insertRobot are captured.
  LogCapture logs;
  topo.insertRobot("Elsewhere", "R9");
  EXPECT_TRUE(logs.contains("[R9][is not in the group]"));
  // The robot is recorded under the group name even though that group does not exist, so a name
  // found in robotGroup need not be a key of groups.
  EXPECT_EQ(topo.robotGroup.at("R9"), "Elsewhere");
  bool functionSeen = false;
  for (const auto& line : logs.lines()) {
    functionSeen |= line.function == "qlm::algorithm::AstarTopology::insertRobot";
  }
  EXPECT_TRUE(functionSeen);
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
