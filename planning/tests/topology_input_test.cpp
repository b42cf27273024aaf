// Conversion of plain map records into topology tables.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "planning/topology_input.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

// The number must fill the whole name after a two-letter prefix and fit int32_t: LM2147483647 is
// the largest id accepted, and one more is refused rather than wrapped.
TEST(TopologyInput, LandmarkIdsFromPointNames) {
  struct Case {
    const char* name;
    bool ok;
    int32_t id;
  } cases[] = {{"LM12", true, 12}, {"SM3", true, 3},       {"AP0", true, 0},          {"L1", false, -1},
               {"", false, -1},    {"LMx1", false, -1},     {"LM-1", false, -1},       {"LM12a", false, -1},
               {"LM2147483647", true, 2147483647}, {"LM2147483648", false, -1}, {"LM99999999999999999999", false, -1}};
  for (const auto& c : cases) {
    // Starts at -1 because refused names are expected to end there too: the 12 in LM12a must not
    // reach the caller as a half-read id.
    int32_t id = -1;
    EXPECT_EQ(landmarkIdFromName(c.name, id), c.ok) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(TopologyInput, MapBaseNameDropsExtension) {
  EXPECT_EQ(mapBaseName("floorA.smap"), "floorA");
  // Five characters in, nothing out: cutting at the dot would give "a", while dropping the length
  // of ".smap" gives the empty name expected here and still turns floorA.smap into floorA.
  EXPECT_EQ(mapBaseName("a.smp"), "");
  EXPECT_EQ(mapBaseName(""), "");
}

TEST(TopologyInput, MapTablesKeepKnownUnbrokenCurves) {
  MapTables tables;
  std::string error;
  ASSERT_TRUE(buildMapTables("A", test::mapA(), tables, error)) << error;
  // LM9 still counts as a landmark although both of its curves are dropped.
  EXPECT_EQ(tables.landmarks.size(), 9u);
  // mapA holds 17 curves: six two-way pairs make the 12 straight ones, three are curved, and the
  // last two are left out.
  EXPECT_EQ(tables.paths.size(), 15u);  // 12 straight, Bezier, arc, degenerate
  EXPECT_EQ(tables.paths.count({9, 1}), 0u);  // broken
  EXPECT_EQ(tables.paths.count({9, 2}), 0u);  // unknown class

  struct Case {
    PathKey key;
    int32_t type;
  } kinds[] = {{{1, 2}, CubicBezier::TYPE_STRAIGHT},
               {{3, 8}, CubicBezier::TYPE_BEZIER},
               {{8, 7}, CubicBezier::TYPE_ARC},
               {{3, 4}, CubicBezier::TYPE_DEGENERATE}};
  // Each direction of travel has its own key, so the ids stored in the curve must match the key's
  // order, start first.
  for (const auto& k : kinds) {
    const CubicBezier& c = *tables.paths.at(k.key);
    EXPECT_EQ(c.type, k.type);
    EXPECT_EQ(c.startId, k.key.first);
    EXPECT_EQ(c.endId, k.key.second);
    EXPECT_EQ(c.areaName, "A");
    EXPECT_EQ(c.density, 1000.0);
    EXPECT_TRUE(c.computed);
  }
  // Both ends are sampled, hence the extra one: 2 m gives 200 steps and 201 samples.
  EXPECT_EQ(tables.paths.at({1, 2})->points.size(), 201u);  // 2 m at 100 samples per metre
  // The arc is about 3.14 m long, so 314 whole steps plus the starting sample.
  EXPECT_EQ(tables.paths.at({8, 7})->points.size(), 315u);  // quarter circle of radius 2
  const Landmark& sm = tables.landmarks.at(12);
  EXPECT_TRUE(sm.switchMap);
  EXPECT_EQ(sm.area, "A");
  EXPECT_FALSE(tables.landmarks.at(1).switchMap);
  EXPECT_EQ(tables.bins.at("Bin1").pointName, "LM7");
}

TEST(TopologyInput, PointsStopAtTheFirstNameWithoutIdAndTheRestOfTheMapIsRead) {
  // mapA's points: LM1 LM2 LM3 LM7 AP8 LM4 LM5 LM9 SM12.
  struct Case {
    const char* what;
    // Inserts are applied in order, so a later position counts the names already put in: in the
    // two-name row, LM goes to index 5 of a list that already holds Q.
    std::vector<std::pair<size_t, const char*>> inserts;  // (position, name) among mapA's points
    std::vector<int32_t> landmarks;
    const char* stopped;
  } cases[] = {
      {"every point read", {}, {1, 2, 3, 4, 5, 7, 8, 9, 12}, ""},
      {"first point", {{0, "AB"}}, {}, "point name without id in map floorA.smap: AB"},
      {"in the middle", {{3, "LMx"}}, {1, 2, 3}, "point name without id in map floorA.smap: LMx"},
      {"last point", {{9, "X"}}, {1, 2, 3, 4, 5, 7, 8, 9, 12}, "point name without id in map floorA.smap: X"},
      {"the first of two", {{2, "Q"}, {5, "LM"}}, {1, 2}, "point name without id in map floorA.smap: Q"},
      {"empty name", {{1, ""}}, {1}, "point name without id in map floorA.smap: "},
  };
  for (const auto& c : cases) {
    MapInput map = test::mapA();
    for (const auto& [at, name] : c.inserts) map.points.insert(map.points.begin() + at, {name, "", {1, 1}, 0, false});
    MapTables tables;
    std::string error;
    ASSERT_TRUE(buildMapTables("A", map, tables, error)) << c.what << ": " << error;
    std::vector<int32_t> ids;
    // Ids are expected in ascending order, not in map order: mapA lists LM7 before LM4.
    for (const auto& entry : tables.landmarks) ids.push_back(entry.first);
    EXPECT_EQ(ids, c.landmarks) << c.what;
    EXPECT_EQ(tables.pointsStopped, c.stopped) << c.what;
    // Paths may therefore name landmarks that the table lacks: with the bad name first, there are
    // 15 paths and no landmarks.
    EXPECT_EQ(tables.paths.size(), 15u) << c.what;  // curves are read whatever the points
    EXPECT_EQ(tables.bins.count("Bin1"), 1u) << c.what;
  }
}

TEST(TopologyInput, BadMapsAreRefusedWithReason) {
  MapTables tables;
  std::string error;
  MapInput huge;
  huge.fileName = "huge.smap";
  // These points have empty names, which alone would only stop the reading of points, so the
  // refusal has to come from their number.
  huge.points.resize(MAX_MAP_POINTS + 1);
  EXPECT_FALSE(buildMapTables("B", huge, tables, error));
  EXPECT_NE(error.find("too many"), std::string::npos);

  MapInput odd = test::mapB();
  odd.curves.push_back(test::straight("SM12", "Q", {0, 0}, {1, 1}));      // end point carries no id
  odd.curves.push_back(test::straight("LM13", "LM14", {2, 0}, {NAN, 1}));  // non-finite
  ASSERT_TRUE(buildMapTables("B", odd, tables, error));
  // Only mapB's own pair is left: a bad curve is skipped by itself and does not fail the map.
  EXPECT_EQ(tables.paths.size(), 2u);
}

// Total samples the tables' curves hold.
size_t samplesOf(const MapTables& tables) {
  size_t n = 0;
  for (const auto& entry : tables.paths) n += entry.second->points.size();
  return n;
}

TEST(TopologyInput, CurveSamplesAreBoundedPerMapAndPerScene) {
  // 99,999 straight curves of 12 m: about 100 million samples, refused
  // before one is made.
  MapInput vast;
  vast.fileName = "vast.smap";
  vast.curves.reserve(99999);
  // The total expected below is 99,999 times 1,001, so a 12 m curve counts 1,001 samples, not the
  // 1,201 that 100 per metre would give.
  for (int i = 0; i < 99999; ++i) {
    vast.curves.push_back(test::straight("LM" + std::to_string(i), "LM" + std::to_string(i + 1), {0, double(i)},
                                         {12, double(i)}));
  }
  MapTables tables;
  std::string error;
  SampleBudget scene;
  EXPECT_FALSE(buildMapTables("A", vast, tables, error, scene));
  EXPECT_NE(error.find("map vast.smap has too many curve samples: 100098999, at most 5000000"), std::string::npos)
      << error;
  EXPECT_TRUE(tables.paths.empty());
  // A refused map must use up none of the scene's budget, or later maps would be refused too
  // early.
  EXPECT_EQ(scene.sceneUsed, 0u);

  ASSERT_TRUE(buildMapTables("A", test::mapA(), tables, error)) << error;
  const size_t a = samplesOf(tables);
  // The same tables are filled again, so b is right only if a build replaces what the previous one
  // left.
  ASSERT_TRUE(buildMapTables("B", test::mapB(), tables, error)) << error;
  const size_t b = samplesOf(tables);
  // Limits are inclusive, and each failing row is short by exactly one sample. They are built from
  // the measured a and b, so they follow changes to the fixture maps.
  struct Case {
    const char* what;
    size_t mapLimit;
    size_t sceneLimit;
    bool aLoads;
    bool bLoads;
    const char* error;
  } cases[] = {
      {"both just inside", a, a + b, true, true, ""},
      {"first map one sample over its bound", a - 1, a + b, false, true, "map floorA.smap has too many curve samples"},
      {"second map takes the scene over", a, a + b - 1, true, false,
       "the scene has too many curve samples with map floorB.smap"},
  };
  for (const auto& c : cases) {
    // One budget serves both builds of a row, which is how the second map meets what the first has
    // used.
    SampleBudget budget{c.mapLimit, c.sceneLimit, 0};
    std::string errors;
    EXPECT_EQ(buildMapTables("A", test::mapA(), tables, error, budget), c.aLoads) << c.what;
    EXPECT_EQ(budget.sceneUsed, c.aLoads ? a : 0) << c.what;
    errors += error;
    // Taken after the first build, so it is 0 when map A was refused and B then has the whole
    // scene limit to itself.
    const size_t before = budget.sceneUsed;
    EXPECT_EQ(buildMapTables("B", test::mapB(), tables, error, budget), c.bLoads) << c.what;
    EXPECT_EQ(budget.sceneUsed, before + (c.bLoads ? b : 0)) << c.what;
    errors += error;
    // Either build may be the one refused, so the expected text is looked for in both errors
    // joined.
    EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << ": " << errors;
  }
}

TEST(TopologyInput, NonFiniteAndRepeatedPointsAreLeftOutWithALogLine) {
  // Must exist before the build, since it holds only lines logged while it is alive.
  test::LogCapture logs;
  MapInput map = test::mapB();
  map.points.push_back({"LM20", "", {NAN, 1}, 0, false});
  map.points.push_back({"LM21", "", {1, INFINITY}, 0, false});
  // The prefix is not part of the id, so CP13 and LM13 collide.
  map.points.push_back({"CP13", "Charger", {5, 5}, 0, false});  // id 13 is LM13's
  MapTables tables;
  std::string error;
  ASSERT_TRUE(buildMapTables("B", map, tables, error)) << error;
  EXPECT_EQ(tables.landmarks.size(), 2u);
  EXPECT_EQ(tables.landmarks.count(20), 0u);
  EXPECT_EQ(tables.landmarks.at(13).name, "LM13");  // the first point of an id stays
  EXPECT_TRUE(logs.contains("[mapInput][point skipped|floorB.smap|LM20|non-finite coordinates]"));
  EXPECT_TRUE(logs.contains("[mapInput][point skipped|floorB.smap|LM21|non-finite coordinates]"));
  EXPECT_TRUE(logs.contains("[mapInput][point id already taken|floorB.smap|CP13|LM13]"));
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
