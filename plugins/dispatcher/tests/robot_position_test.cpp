// The robot's place on the road network as each status leaves it: pose,
// standing still, the area it is on, its topological positions, standing
// away from its edge, containers, the per-pass flags and the cost factor
// of its occupied path; and the look-ups into the group's network.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using TopoPos = qlm::algorithm::TopoPos;

// Tests build a status, pass it to report() and then read robot(). The robot keeps its state from
// one report to the next within a test, so later steps of a test also check that old values are
// replaced.
class RobotPositionTest : public TrafficSiteTest {
 protected:
  // The base status of R1 on map m1; each test adds just what it is about.
  RobotStatusBuilder standing() { return RobotStatusBuilder("R1").ready(h.identity(), "m1"); }
};

// The cases close in on the limits from both sides: 0.009 is still and 0.02 is moving, a turn of
// 0.049 is still and 0.06 is moving. Any single component over its limit is enough.
TEST_F(RobotPositionTest, StillnessPoseAndArea) {
  struct Case {
    double vx, vy, w;
    bool stationary;
  };
  // Speeds compare by size: a robot reversing at 0.5 m/s is moving.
  const Case cases[] = {{0.005, 0, 0.04, true},  {0.005, 0, 0.06, false}, {-0.5, 0, 0, false},
                        {0, -0.02, 0, false},     {0, 0, -0.06, false},    {-0.009, 0.009, -0.049, true}};
  for (const Case& c : cases) {
    report(standing().speeds(c.vx, c.vy, c.w));
    EXPECT_EQ(robot().stationary, c.stationary) << c.vx << "," << c.vy << "," << c.w;
  }

  // The status names a map, but the robot keeps the name of the area that uses it: m2 becomes B.
  report(standing().pose(1.5, -2, 0.7).map("m2"));
  EXPECT_EQ(std::make_tuple(robot().x, robot().y, robot().theta), std::make_tuple(1.5, -2.0, 0.7));
  EXPECT_EQ(robot().currentMap, "B");
  report(standing().map("m9"));
  // An unknown map empties the area and does not leave the B of the previous report standing.
  EXPECT_EQ(robot().currentMap, "");
  EXPECT_EQ(h.log.containing("[Text][current_map is not in the scene m9]").size(), 1u);
  // The next status is on m1 again, which is known, so the area can be empty only because of the
  // group.
  robot().group = "Elsewhere";
  report(standing());
  EXPECT_EQ(robot().currentMap, "");
  EXPECT_EQ(h.log.containing("[Text][current_group is not in the scene Elsewhere]").size(), 1u);
}

// The pose and the task deliberately disagree. A position on edge 1 to 2 must come from the task,
// and one between 40 and 41 from the locator.
TEST_F(RobotPositionTest, PositionFromTheRunningTaskElseFromTheLocator) {
  // The robot stands on the arc's middle, (2, 42), whatever its task says.
  struct Case {
    const char* what;
    const char* source;
    const char* target;
    int32_t taskStatus;
    bool fromTask;
  };
  // Task statuses 2 and 4 let the task decide. Status 1, a task that starts and ends on the same
  // point, and a point missing from the network fall back to the pose.
  const Case cases[] = {
      {"running", "LM1", "LM2", 2, true},          {"completed", "LM1", "LM2", 4, true},
      {"running on the spot", "LM40", "LM40", 2, false}, {"waiting", "LM1", "LM2", 1, false},
      {"unknown point", "LM1", "LM99", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    report(standing().pose(2, 42, 0).onPath(c.source, c.target, 0.3).taskStatus(c.taskStatus));
    const auto& positions = robot().topoPositions;
    if (c.fromTask) {
      EXPECT_EQ(positions, (std::vector<TopoPos>{{1, 2, 0.3}}));
      continue;
    }
    ASSERT_FALSE(positions.empty());
    for (const TopoPos& p : positions) {
      // The locator may name the arc in either direction. At its middle the fraction is about 0.5
      // both ways, so one check fits both.
      EXPECT_TRUE((p.sourceId == 40 && p.targetId == 41) || (p.sourceId == 41 && p.targetId == 40));
      EXPECT_NEAR(p.percentage, 0.5, 0.01);
    }
  }
}

// The limit is 2 × 0.4 = 0.8, and it must be exceeded: 0.81 is away and 0.8 exactly is not. LM1 to
// LM3 is not an edge, so even 5.0 does not count as away.
TEST_F(RobotPositionTest, AwayFromItsEdgeBeyondTwiceTheFootprintRadius) {
  // The running task's point is LM1 (0, 0); the footprint's radius is 0.4.
  struct Case {
    const char* target;
    double y;
    bool away;
  };
  const Case cases[] = {{"LM2", 0.81, true}, {"LM2", 0.8, false}, {"LM3", 5.0, false}};
  for (const Case& c : cases) {
    report(standing().pose(0, c.y, 0).onPath("LM1", c.target, 0.0).taskStatus(2));
    EXPECT_EQ(robot().isAwayFromPath(), c.away) << c.target << " " << c.y;
  }
  EXPECT_EQ(h.log.containing("[away_path][1|2|0.000000|0.000000|0.810000|0.400000]").size(), 1u);
  EXPECT_EQ(h.log.containing("[mo_path][1|3]").size(), 1u) << "LM1-LM3 is no edge";
}

// Container 999 sets the special mark and still counts as the one empty container; c1 and c2 are
// the two loaded ones. The running block wants goods g2, so its container name becomes c2.
TEST_F(RobotPositionTest, ContainersAndTheCurrentBlocksGoods) {
  Block block = blockAt("LM3");
  block.goodsId = "g2";
  RobotOrder& order = giveOrder(block);
  report(standing().container("999", false).container("c1", true, "g1").container("c2", true, "g2"));
  EXPECT_TRUE(robot().hasSpecialContainer);
  EXPECT_EQ(robot().emptyContainerCount, 1);
  EXPECT_EQ(robot().loadedContainerCount, 2);
  EXPECT_EQ(robot().containers.size(), 3u);
  EXPECT_EQ(robot().containers.at("c1").goods_id(), "g1");
  EXPECT_EQ(order.blocks["b1"].containerName, "c2");

  // A second report replaces the containers and their counts; nothing is added to those of the
  // first.
  report(standing().container("c1", false));
  EXPECT_FALSE(robot().hasSpecialContainer);
  EXPECT_EQ(robot().containers.size(), 1u);
  EXPECT_EQ(robot().loadedContainerCount, 0);
}

TEST_F(RobotPositionTest, OccupiedPathCostFactor) {
  VyrDispatcher& d = h.dispatcher();
  // Three different values, so the factor read back tells which rule was applied.
  d.m_stop_factor = 100;
  d.m_slow_down_factor = 7;
  d.m_queue_factor = 3;
  struct Case {
    const char* what;
    std::function<RobotStatusBuilder(RobotStatusBuilder)> status;
    ORDERSTATE state;
    bool collisionStop;
    double factor;
  };
  const auto same = [](RobotStatusBuilder s) { return s; };
  // The stop factor wins for a fault, a blocked robot, no running order or a collision stop. A
  // robot reported both blocked and slowed gets 100, not 7. An empty or unreadable error list
  // counts as no fault.
  const Case cases[] = {
      {"running", same, ORDERSTATE::RUNNING, false, 3},
      {"fault while running", [](RobotStatusBuilder s) { return s.errors("[{\"54001\":1,\"desc\":\"x\"}]"); },
       ORDERSTATE::RUNNING, false, 100},
      {"empty error list", [](RobotStatusBuilder s) { return s.errors("[]"); }, ORDERSTATE::RUNNING, false, 3},
      {"unreadable error list", [](RobotStatusBuilder s) { return s.errors("[{"); }, ORDERSTATE::RUNNING, false, 3},
      {"blocked", [](RobotStatusBuilder s) { return s.hindered(true, true); }, ORDERSTATE::RUNNING, false, 100},
      {"slowed", [](RobotStatusBuilder s) { return s.hindered(false, true); }, ORDERSTATE::RUNNING, false, 7},
      {"no order running", same, ORDERSTATE::FINISHED, false, 100},
      {"stopped by a collision check", same, ORDERSTATE::RUNNING, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both are set before the report, which works out the factor from them. The collision mark has
    // to be set anew for each case, because the report uses it up.
    robot().dispatchState = c.state;
    robot().collisionStop = c.collisionStop;
    report(c.status(standing()));
    EXPECT_DOUBLE_EQ(robot().getPathCostFactor(), c.factor);
    EXPECT_FALSE(robot().collisionStop) << "consumed";
  }
}

TEST_F(RobotPositionTest, PassFlagsAndErrorsOfThePass) {
  struct Case {
    int32_t taskStatus;
    std::vector<int32_t> knownTasks;
    bool pending;
  };
  // Statuses 1 to 3 leave the clearing pending. With status 4 the known tasks decide: 4 and 6 are
  // done with, but one still at 2 keeps it pending. With status 5 a known task at 2 does not.
  const Case cases[] = {{0, {}, false}, {1, {}, true},     {2, {}, true},    {3, {}, true},
                        {4, {4, 6}, false}, {4, {4, 2}, true}, {5, {2}, false}};
  for (const Case& c : cases) {
    RobotStatusBuilder status = standing().taskStatus(c.taskStatus);
    for (size_t i = 0; i < c.knownTasks.size(); ++i) status.knownTask("t" + std::to_string(i), c.knownTasks[i]);
    report(status);
    EXPECT_EQ(robot().clearTaskListPending, c.pending) << c.taskStatus;
  }

  RobotMoveTask plain;
  RobotMoveTask withBinTask;
  withBinTask.binTask = "Load";
  robot().taskExcutor.m_out_list = {plain};
  report(standing());
  EXPECT_FALSE(robot().binTaskSent);
  // The bin task stands second, so looking at the front of the list alone would miss it.
  robot().taskExcutor.m_out_list = {plain, withBinTask};
  report(standing());
  EXPECT_TRUE(robot().binTaskSent);

  // Errors belong to a single pass: the next report starts with both collections empty.
  robot().setErrorMsg(52105, "no path");
  robot().addErrorCode(52106);
  report(standing());
  EXPECT_TRUE(robot().errorMsgs.empty());
  EXPECT_TRUE(robot().errorCodes.empty());
}

// Questions about points, edges and areas the network does not have are answered by false, an id
// of -1 or an empty name.
TEST_F(RobotPositionTest, LookUpsIntoTheGroupsNetwork) {
  const Robot& r = robot();
  EXPECT_EQ(r.location2Id("Bin-3"), 3) << "the bin's point, not the label's";
  EXPECT_EQ(r.location2Id("Dock"), 30);
  std::string name;
  EXPECT_TRUE(r.getLandmarkName(31, name));
  EXPECT_EQ(name, "CP31");
  EXPECT_FALSE(r.getLandmarkName(99, name));
  EXPECT_TRUE(r.getLandmark(11, false).switchMap);
  EXPECT_EQ(r.getLandmark(12, true).id, -1) << "LM12 is in area B";

  qlm::algorithm::CubicBezier arc;
  ASSERT_TRUE(r.getEdgeCurve(40, 41, arc));
  EXPECT_EQ(arc.type, qlm::algorithm::CubicBezier::TYPE_ARC);
  EXPECT_NEAR(arc.getTotalLength(), 2 * M_PI, 1e-3);
  EXPECT_FALSE(r.getEdgeCurve(1, 3, arc));
  qlm::algorithm::PathCost edge;
  ASSERT_TRUE(r.getEdge(6, 9, edge));
  EXPECT_EQ(edge.curve->type, qlm::algorithm::CubicBezier::TYPE_BEZIER);
  // The hypotenuse of 3 and 2.5 is about 3.91. A curve is longer than the straight line between
  // its ends, so a cost at or below that would mean the bend was ignored.
  EXPECT_GT(edge.cost, std::hypot(3, 2.5));
  EXPECT_FALSE(r.getEdge(9, 7, edge));

  // The region holds for the edge in both directions, whichever way it is asked.
  EXPECT_TRUE(r.isPathInBlockRegion(1, 2));
  EXPECT_TRUE(r.isPathInBlockRegion(2, 1));
  EXPECT_FALSE(r.isPathInBlockRegion(2, 3));
  EXPECT_EQ(r.getAreaMapName("B"), "m2");
  EXPECT_EQ(r.getAreaMapName("C"), "");

  Robot stray;  // no dispatcher, no group: every look-up fails softly
  EXPECT_FALSE(stray.getLandmarkName(1, name));
  EXPECT_FALSE(stray.getEdge(1, 2, edge));
  EXPECT_FALSE(stray.isPathInBlockRegion(1, 2));
  EXPECT_EQ(stray.getAreaMapName("A"), "");
  // Must return without a dispatcher to ask and leave no positions behind.
  stray.updateRobotToPoPos();
  EXPECT_TRUE(stray.topoPositions.empty());
}

// Goes through a published status and a whole pass instead of report(), to show that the intake
// itself updates pose, stillness, area and position.
TEST_F(RobotPositionTest, TheStatusIntakePlacesEveryConnectedRobot) {
  h.fleet.publishRobots({standing().pose(1, 0, 0).speeds(0.3, 0, 0).onPath("LM1", "LM2", 0.33).taskStatus(2)});
  h.pass();
  EXPECT_EQ(robot().x, 1.0);
  EXPECT_FALSE(robot().stationary);
  EXPECT_EQ(robot().currentMap, "A");
  EXPECT_EQ(robot().topoPositions, (std::vector<TopoPos>{{1, 2, 0.33}}));
  EXPECT_EQ(h.log.containing("[rTopoPos][R1|1.000000|0.000000|").size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
