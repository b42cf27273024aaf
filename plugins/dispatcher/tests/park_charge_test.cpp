// A robot's park and charge points: the nearest free one by path length,
// points claimed in the same pass, the park points a charge point closes,
// and whether the robot still stands on its park point.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "traffic_services_site.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::TopoPos;
using ParkChargeTest = TrafficServicesTest;

constexpr double kFacingNorth = 1.5707963267948966;

TEST_F(ParkChargeTest, RobotsAskingInOnePassGetDifferentParkPoints) {
  // LM2, LM4 and LM5 are all 4 m from LM3: the smallest id wins.
  placeAt("R1", "A", 8.0, 0.0, TopoPos{2, 3, 1.0}, kFacingNorth);
  placeAt("R2", "A", 8.0, 0.0, TopoPos{2, 3, 1.0}, kFacingNorth);
  std::string first;
  std::string second;
  ASSERT_TRUE(h.robot("R1").getFastParkPoint(first));
  ASSERT_TRUE(h.robot("R2").getFastParkPoint(second));
  EXPECT_EQ(first, "LM2");
  EXPECT_EQ(second, "LM4");
  // Without a free point the name stays as it was.
  d().m_topology.parkPointShares["R2"] = {2, 4};
  std::string none = "unchanged";
  EXPECT_FALSE(h.robot("R2").getFastParkPoint(none));
  EXPECT_EQ(none, "unchanged");
}

TEST_F(ParkChargeTest, ParkPointTheRobotStandsOnIsValid) {
  placeAt("R1", "A", 8.0, 4.0, TopoPos{3, 5, 1.0});
  std::string name;
  ASSERT_TRUE(h.robot("R1").getFastParkPoint(name));
  EXPECT_EQ(name, "LM5");
}

TEST_F(ParkChargeTest, ChargePointClosesTheParkPointsItOverlapsInItsArea) {
  Robot& r1 = h.robot("R1");
  std::string name;
  // CP9 (area A) overlaps the park point LM13, half a metre away.
  placeAt("R1", "A", 12.0, 0.0, TopoPos{3, 4, 1.0});
  ASSERT_TRUE(r1.getFastChargePoint(name));
  EXPECT_EQ(name, "CP9");
  EXPECT_EQ(std::set<int32_t>(r1.closedParkPoints.begin(), r1.closedParkPoints.end()), std::set<int32_t>{13});
  // CP10 (area B) lies over the park point LM1 of area A: nothing closed.
  placeAt("R1", "B", 0.0, 4.0, TopoPos{10, 12, 1.0});
  ASSERT_TRUE(r1.getFastChargePoint(name));
  EXPECT_EQ(name, "CP10");
  EXPECT_TRUE(r1.closedParkPoints.empty());
}

TEST_F(ParkChargeTest, InParkPointWithinTheLastParkDistance) {
  struct Case {
    TopoPos position;
    double x;
    bool in;
  };
  // LM1 (0,0) and LM2 (4,0) are park points; lastParkDist 0.1.
  const std::vector<Case> cases = {
      {{1, 2, 0.89}, 0.149, true},
      {{1, 2, 0.89}, 0.15, false},
      {{1, 2, 0.9}, 0.149, false},
      {{2, 1, 0.9}, 0.149, true},
      {{2, 1, 0.89}, 0.149, false},
  };
  Robot& r1 = h.robot("R1");
  r1.lastParkDist = 0.1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position.sourceId) + "->" + std::to_string(c.position.targetId) + " at " +
                 std::to_string(c.position.percentage) + ", x " + std::to_string(c.x));
    placeAt("R1", "A", c.x, 0.0, c.position);
    EXPECT_EQ(r1.inParkPoint(), c.in);
  }
}

}  // namespace
}  // namespace dispatcher_test
