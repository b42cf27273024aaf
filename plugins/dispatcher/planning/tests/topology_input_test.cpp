// Conversion of plain map records into topology tables.
#include <gtest/gtest.h>

#include "planning/topology_input.h"
#include "topology_fixture.h"

namespace qlm {
namespace algorithm {
namespace {

// Checks the conversion from single names up to whole maps: id parsing, base names, then the
// tables built from the fixture maps. The last two tests separate what is silently or individually
// skipped, such as broken, unknown or non-finite curves, from what refuses the map, such as a
// point name without an id or too many points.
TEST(TopologyInput, LandmarkIdsFromPointNames) {
  struct Case {
    const char* name;
    bool ok;
    int32_t id;
  } cases[] = {{"LM12", true, 12}, {"SM3", true, 3},       {"AP0", true, 0},          {"L1", false, -1},
               {"", false, -1},    {"LMx1", false, -1},     {"LM-1", false, -1},       {"LM12a", false, -1},
               {"LM2147483647", true, 2147483647}, {"LM2147483648", false, -1}, {"LM99999999999999999999", false, -1}};
  for (const auto& c : cases) {
    // Starting from -1 shows that a refused name leaves the id untouched.
    int32_t id = -1;
    EXPECT_EQ(landmarkIdFromName(c.name, id), c.ok) << c.name;
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(TopologyInput, MapBaseNameDropsExtension) {
  EXPECT_EQ(mapBaseName("floorA.smap"), "floorA");
  // Five characters in all, so nothing would remain before the extension.
  EXPECT_EQ(mapBaseName("a.smp"), "");
  EXPECT_EQ(mapBaseName(""), "");
}

TEST(TopologyInput, MapTablesKeepKnownUnbrokenCurves) {
  MapTables tables;
  std::string error;
  // Asserted, because the at() calls below throw when an entry is missing.
  ASSERT_TRUE(buildMapTables("A", test::mapA(), tables, error)) << error;
  EXPECT_EQ(tables.landmarks.size(), 9u);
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
  for (const auto& k : kinds) {
    const CubicBezier& c = tables.paths.at(k.key);
    EXPECT_EQ(c.type, k.type);
    EXPECT_EQ(c.startId, k.key.first);
    EXPECT_EQ(c.endId, k.key.second);
    EXPECT_EQ(c.areaName, "A");
    EXPECT_EQ(c.density, 1000.0);
    EXPECT_TRUE(c.computed);
  }
  // Both ends are sampled, hence one more than the intervals: 2 * 100 + 1 = 201.
  EXPECT_EQ(tables.paths.at({1, 2}).points.size(), 201u);  // 2 m at 100 samples per metre
  // The arc is pi * 2 / 2, about 3.14 m long, which gives 314 intervals and 315 points.
  EXPECT_EQ(tables.paths.at({8, 7}).points.size(), 315u);  // quarter circle of radius 2
  const Landmark& sm = tables.landmarks.at(12);
  EXPECT_TRUE(sm.switchMap);
  EXPECT_EQ(sm.area, "A");
  EXPECT_FALSE(tables.landmarks.at(1).switchMap);
  EXPECT_EQ(tables.bins.at("Bin1").pointName, "LM7");
}

TEST(TopologyInput, BadMapsAreRefusedWithReason) {
  MapTables tables;
  std::string error;
  MapInput badName = test::mapB();
  // "X" is shorter than the three characters an id needs, and the reason must quote it.
  badName.points.push_back({"X", "", {0, 0}, 0, false});
  EXPECT_FALSE(buildMapTables("B", badName, tables, error));
  EXPECT_NE(error.find("X"), std::string::npos);

  MapInput huge;
  huge.fileName = "huge.smap";
  // These points have empty names, which would also be refused; expecting "too many" proves that
  // the size check comes first.
  huge.points.resize(MAX_MAP_POINTS + 1);
  EXPECT_FALSE(buildMapTables("B", huge, tables, error));
  EXPECT_NE(error.find("too many"), std::string::npos);

  MapInput odd = test::mapB();
  odd.curves.push_back(test::straight("SM12", "Q", {0, 0}, {1, 1}));      // end point carries no id
  odd.curves.push_back(test::straight("LM13", "LM14", {2, 0}, {NAN, 1}));  // non-finite
  ASSERT_TRUE(buildMapTables("B", odd, tables, error));
  // Both added curves are skipped without failing the map, which leaves the two that mapB brings
  // itself.
  EXPECT_EQ(tables.paths.size(), 2u);
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
