// The executor's collision step on the test site: R1 drives LM1-LM2-LM3
// (3 m edges along y = 0) while R2's occupied path, avoid space and block
// groups are set by hand, as the occupation steps leave them in a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/collision_site.h"

namespace dispatcher_test {
namespace {

using Ids = std::vector<std::pair<int32_t, int32_t>>;
using qlm::algorithm::Point;

class CollisionTest : public CollisionSiteTest {
 protected:
  TaskExcutor& ex() { return robot().taskExcutor; }

  // R1 as after a reset, with nothing sent before.
  void fresh() {
    ex().reset();
    ex().m_last_out_list.clear();
  }
  // One pass of R1's executor with fresh errors and request.
  void pass(const std::vector<RobotMoveTask>& tasks = {}) {
    robot().errorMsgs.clear();
    robot().errorCodes.clear();
    robot().commandJson = nlohmann::json::object();
    ex().run(tasks, "b1");
    robot().keepLastMoveTasks();
  }
  bool blockedCleared() { return robot().errorCodes.count(52106) > 0; }
  // R1's first pass on LM1-LM2-LM3 against R2's path `path` (a 0.6 m square
  // footprint on area A): the conflicts it logged.
  std::vector<std::string> passBesideSquare(OccupiedPath path) {
    path.areaName = "A";
    path.shape = std::make_shared<motion_plan::PolygonRobot>(
        std::vector<Point>{{0.3, 0.3}, {0.3, -0.3}, {-0.3, -0.3}, {-0.3, 0.3}}, 0.0);
    r2().occupiedPath = std::move(path);
    fresh();
    h.log.clear();
    pass(routeTasks({1, 2, 3}));
    return h.log.containing("[checkCollision][R1|");
  }
};

TEST_F(CollisionTest, ConflictAtTheStartStopsBeforeTheFirstStepAndRaisesBlocked) {
  occupyAcross(0.5);
  pass(routeTasks({1, 2, 3}));
  EXPECT_TRUE(ex().m_out_list.empty());
  EXPECT_EQ(blockedText(), "R1 is blocked by R2 in occupy path.");
  EXPECT_TRUE(robot().collisionStop);
  EXPECT_FALSE(blockedCleared());
  EXPECT_EQ(robot().commandJson, nlohmann::json::object()) << "nothing to send";
  EXPECT_EQ(h.log.containing("[collisionTask][R1|1|2|0.000000|true|true|false]").size(), 1u);

  // The first pass without the conflict clears the error.
  r2().occupiedPath = OccupiedPath();
  pass();
  EXPECT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}, {1, 2}, {1, 2}, {2, 3}}));
  EXPECT_EQ(blockedText(), "<none>");
  EXPECT_TRUE(blockedCleared());
  EXPECT_EQ(robot().commandJson.at("move_task_list").size(), 4u);
}

TEST_F(CollisionTest, ConflictNearALaterEdgeStartStopsAtTheEndOfTheEdgeBefore) {
  occupyAcross(3.85);  // footprints meet 0.05 m after LM2
  pass(routeTasks({1, 2, 3}));
  ASSERT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}, {1, 2}})) << "the step ending at LM2 is dropped too";
  EXPECT_EQ(blockedText(), "<none>") << "something is left to drive";
  EXPECT_FALSE(blockedCleared());
}

TEST_F(CollisionTest, ConflictBeyondTheWindowLeavesItWhole) {
  ASSERT_TRUE(h.setParam("PlanDist", 4.0));
  occupyAcross(5.9);  // met about 5.1 m ahead: past the 4 m window, inside 4 + 0.2 + 1
  pass(routeTasks({1, 2, 3, 4}));
  EXPECT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}, {1, 2}, {1, 2}, {2, 3}}));
  EXPECT_EQ(h.log.containing("[collisionTask][R1|2|3|").size(), 1u);
}

TEST_F(CollisionTest, WhoseConflictsCount) {
  struct Case {
    const char* what;
    int32_t dispatchable;
    bool finishCurrentOrders;
    const char* pathArea;
    bool avoiding;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ignored robot", 2, false, "A", false, "<none>"},
      {"ignored robot finishing its orders", 2, true, "A", false, "R1 is blocked by R2 in occupy path."},
      {"undispatchable robot", 1, false, "A", false, "R1 is blocked by R2 in occupy path."},
      {"path on another map", 0, false, "B", false, "<none>"},
      {"avoid space on this map", 0, false, "B", true, "R1 is blocked by R2 in avoid space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r2().dispatchable = static_cast<Dispatchable>(c.dispatchable);
    r2().finishCurrentOrders = c.finishCurrentOrders;
    occupyAcross(0.5, c.pathArea);
    r2().avoiding = c.avoiding;
    r2().avoidCenterX = 0.5;
    r2().avoidCenterY = 0.0;
    r2().avoidRadius = 0.3;
    r2().avoidMap = "A";
    fresh();
    pass(routeTasks({1, 2, 3}));
    EXPECT_EQ(blockedText(), c.text);
    EXPECT_EQ(ex().m_out_list.empty(), c.text != "<none>");
  }
}

TEST_F(CollisionTest, RobotThatCanTurnOneWayIsNotBlocked) {
  // A long robot facing back at LM1 turns on the spot before it drives: a
  // neighbour on one side leaves it the other way round.
  robot().setRectangleShape(1.0, 0.2, 0.4, 0.0);
  robot().theta = qlm::algorithm::PI;
  struct Case {
    std::vector<Point> neighbours;
    bool blocked;
  };
  // Beside it, the turn meets the neighbour one way round only; right behind
  // it, both ways; with neighbours on both sides every way round meets one.
  const Case cases[] = {
      {{{0.0, 1.0}}, false}, {{{0.0, -1.0}}, false}, {{{-0.9, 0.0}}, true}, {{{0.0, 1.0}, {0.0, -1.0}}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.neighbours.size() * 10 + (c.neighbours.front().x < 0 ? 1 : 0));
    OccupiedPath path;
    for (const Point& p : c.neighbours) {
      path.pointLists.push_back({p});
      path.headingLists.push_back({0.0});
    }
    path.areaName = "A";
    path.shape = std::make_shared<motion_plan::CircleRobot>(0.2);
    r2().occupiedPath = path;
    fresh();
    pass(routeTasks({1, 2, 3}));
    EXPECT_EQ(ex().m_out_list.empty(), c.blocked);
    EXPECT_EQ(h.log.containing("RotateAtPointCollision").empty(), !c.blocked);
  }
  // Without the turn check nothing is tested on the spot.
  ASSERT_TRUE(h.setParam("CheckRotateCollision", false));
  fresh();
  pass(routeTasks({1, 2, 3}));
  EXPECT_EQ(ex().m_out_list.size(), 4u);
}

// A point of R2's path that is no number (a NaN coordinate) is tested
// where some other point of its polyline comes within reach of R1, and then
// overlaps (no normal of a polygon placed there separates anything); on a
// polyline that stays out of reach it is passed over.
TEST_F(CollisionTest, PointsThatAreNoNumberCountOnlyOnPolylinesWithinReach) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<std::vector<Point>> lists;
    bool blocked;
    const char* at;  // the conflict's point of R2's path, as logged
  };
  const std::vector<Case> cases = {
      {"before a point within reach", {{{nan, 0.0}, {0.5, 0.0}}}, true, "|nan|0.000000|"},
      {"after a point within reach, met first", {{{0.5, 0.0}, {nan, 0.0}}}, true, "|0.500000|0.000000|"},
      {"on a polyline out of reach", {{{nan, 0.0}, {50.0, 0.0}}, {{50.0, 3.0}}}, false, ""},
      {"alone", {{{0.0, nan}}}, false, ""},
      {"first of the path, beside a polyline within reach", {{{nan, nan}}, {{0.5, 0.0}}}, true, "|0.500000|0.000000|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OccupiedPath path;
    for (const auto& points : c.lists) {
      path.pointLists.push_back(points);
      path.headingLists.emplace_back(points.size(), 0.0);
    }
    const auto lines = passBesideSquare(path);
    EXPECT_EQ(ex().m_out_list.empty(), c.blocked);
    ASSERT_EQ(lines.size(), c.blocked ? 1u : 0u);
    if (c.blocked) {
      EXPECT_NE(lines.front().find(c.at), std::string::npos) << lines.front();
    }
  }
}

// R2's path as the occupation step leaves it, its list run by run: a run
// out of reach is passed over whole, yet the check meets the first conflict
// it meets looking at every point, wherever the point within reach falls
// among the runs and where a run out of reach holds a point that is no
// number (tested, as it is on a polyline within reach).
TEST_F(CollisionTest, RunsOfAPathOutOfReachHideNoPointThatCounts) {
  const double nan = std::nan("");
  const Point near{0.5, 0.0};
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, Point>> set;  // of 100 points out of reach
    const char* at;                             // the conflict's point, as logged
  };
  const std::vector<Case> cases = {
      {"first of a run", {{32, near}}, "|0.500000|0.000000|"},
      {"last of a run", {{63, near}}, "|0.500000|0.000000|"},
      {"last of the list, in a shorter run", {{99, near}}, "|0.500000|0.000000|"},
      {"no number in a run out of reach, before the point within reach", {{40, {nan, 0.0}}, {70, near}},
       "|nan|0.000000|"},
      {"no number after the point within reach", {{65, near}, {66, {0.0, nan}}}, "|0.500000|0.000000|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Point> points(100, Point{50.0, 3.0});
    for (const auto& s : c.set) points[s.first] = s.second;
    std::vector<std::string> logged[2];
    for (int runs = 0; runs < 2; ++runs) {
      OccupiedPath path;
      path.pointLists = {points};
      path.headingLists = {std::vector<double>(points.size(), 0.0)};
      if (runs) {
        path.listSources.resize(1);
        chunkPositions(points, path.listSources[0].chunks);
        path.listSources[0].chunked = points.size();
      }
      logged[runs] = passBesideSquare(path);
      EXPECT_TRUE(ex().m_out_list.empty());
    }
    EXPECT_EQ(logged[1], logged[0]);
    ASSERT_EQ(logged[1].size(), 1u);
    EXPECT_NE(logged[1].front().find(c.at), std::string::npos) << logged[1].front();
  }
}

// R1 (a rectangle) driving the half circle LM40-LM41 (radius 2 m, turning
// all the way) past a long footprint of R2's path placed at random near it:
// the check logs the conflict at the first sample within the two bounding
// radii where the plain footprint test finds the two overlapping, or none
// where no sample does. Footprints found apart at one sample can meet after
// less travel than their gap once the robot has turned.
TEST_F(CollisionTest, TurningAlongAnArcMeetsAFootprintWhereThePlainWalkDoes) {
  ASSERT_TRUE(h.setParam("CheckRotateCollision", false));
  robot().shape = std::make_shared<motion_plan::PolygonRobot>(
      std::vector<Point>{{0.5, 0.3}, {0.5, -0.3}, {-0.5, -0.3}, {-0.5, 0.3}}, 0.0);
  const auto footprint = std::make_shared<motion_plan::PolygonRobot>(
      std::vector<Point>{{0.8, 0.15}, {0.8, -0.15}, {-0.8, -0.15}, {-0.8, 0.15}}, 0.0);
  const double reach = motion_plan::boundingRadiusOf(*robot().shape) + motion_plan::boundingRadiusOf(*footprint);
  qlm::algorithm::PathCost edge;
  ASSERT_TRUE(robot().getEdge(40, 41, edge) && edge.curve);
  const qlm::algorithm::CubicBezier& curve = *edge.curve;
  ASSERT_EQ(curve.headings.size(), curve.points.size());
  std::mt19937 random(7);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  int met = 0;
  int clear = 0;
  for (int round = 0; round < 300; ++round) {
    const double angle = uniform(0.0, qlm::algorithm::PI);
    const double radius = uniform(0.5, 4.0);
    const Point q{2.0 + radius * std::cos(angle), 40.0 + radius * std::sin(angle)};
    const double heading = uniform(-qlm::algorithm::PI, qlm::algorithm::PI);
    // The plain walk: every sample of the edge against the footprint.
    double travelled = 0.0;
    long first = -1;
    for (size_t i = 0; i < curve.points.size() && first < 0; ++i) {
      if (i > 0) travelled += qlm::algorithm::distance(curve.points[i - 1], curve.points[i]);
      const motion_plan::Pose p{curve.points[i].x, curve.points[i].y, curve.headings[i]};
      const double dx = p.x - q.x;
      const double dy = p.y - q.y;
      if (dx * dx + dy * dy <= reach * reach &&
          motion_plan::shapesOverlap(p, *robot().shape, {q.x, q.y, heading}, *footprint)) {
        first = static_cast<long>(i);
      }
    }
    if (first >= 0 && travelled > 4.0) continue;  // beyond what the check looks at
    SCOPED_TRACE("round " + std::to_string(round));
    OccupiedPath path;
    path.pointLists = {{q}};
    path.headingLists = {{heading}};
    path.areaName = "A";
    path.shape = footprint;
    r2().occupiedPath = path;
    placeAt(0, 40, {40, 41, 0.0});
    robot().theta = qlm::algorithm::PI / 2;
    fresh();
    h.log.clear();
    pass(routeTasks({40, 41}));
    const auto lines = h.log.containing("[checkCollision][R1|");
    if (first < 0) {
      EXPECT_TRUE(lines.empty());
      ++clear;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const Point& at = curve.points[static_cast<size_t>(first)];
    EXPECT_NE(lines.front().find("|" + std::to_string(at.x) + "|" + std::to_string(at.y) + "|"), std::string::npos)
        << lines.front() << " expected at sample " << first;
    ++met;
  }
  EXPECT_GT(met, 50);
  EXPECT_GT(clear, 50);
}

TEST(RotationSamplesTest, BothWaysRoundEndAtTheTarget) {
  const double step = qlm::algorithm::PI / 180.0 * 10.0;
  const auto turns = sampleRotation(0.0, qlm::algorithm::PI / 2, step);
  // Clockwise goes the long way (through -pi/2), anticlockwise the short way.
  EXPECT_GE(turns.first.size(), 28u);
  EXPECT_LE(turns.second.size(), 11u);
  bool passesBelow = false;
  for (double h : turns.first) passesBelow = passesBelow || std::abs(h + qlm::algorithm::PI / 2) < 0.01;
  EXPECT_TRUE(passesBelow);
  for (double h : turns.second) EXPECT_LE(h, qlm::algorithm::PI / 2 + 1e-12);
  EXPECT_DOUBLE_EQ(turns.first.back(), qlm::algorithm::PI / 2);
  EXPECT_DOUBLE_EQ(turns.second.back(), qlm::algorithm::PI / 2);
  for (double h : turns.first) EXPECT_TRUE(h >= -qlm::algorithm::PI && h <= qlm::algorithm::PI);
}

// ---- block groups ----

TEST_F(CollisionTest, BlockGroupElementsAndLevels) {
  const qlm::algorithm::TopoGraph& topology = *robot().groupTopology();
  const std::string path12 = pathName(1, 2);
  const std::string path23 = pathName(2, 3);
  ASSERT_NE(path12, "<none>");
  // A path blocks only in its own direction; a landmark only the step ending at it.
  EXPECT_EQ(findBlockGroupElement(path12, edgeTask(1, 2), topology, "R2").kind, BlockHit::PATH);
  EXPECT_FALSE(findBlockGroupElement(path12, edgeTask(2, 1), topology, "R2").found);
  EXPECT_EQ(findBlockGroupElement("LM2", edgeTask(1, 2), topology, "R2").kind, BlockHit::LANDMARK);
  EXPECT_FALSE(findBlockGroupElement("LM2", edgeTask(2, 3), topology, "R2").found);
  EXPECT_FALSE(findBlockGroupElement("Mutex-1", edgeTask(1, 2), topology, "R2").found);

  const std::vector<RobotMoveTask> candidates = routeTasks({1, 2, 3});
  const double length = robot().edgeCurve(2, 3)->getTotalLength();
  struct Case {
    std::vector<std::string> elements;
    uint64_t index;
    int32_t level;
    uint64_t stopIndex;
    Ids stopEdge;
    double stopAt;
  };
  const std::vector<Case> cases = {
      {{"LM3"}, 1, 0, 1, {{2, 3}}, (length - 0.2) / length},
      {{"LM3", path23}, 1, -1, 0, {{1, 2}}, 1.0},
      {{path12, "LM2"}, 0, -2, 0, {{1, 2}}, 0.0},
      {{"Mutex-1"}, 0, 10, 0, {{-1, -1}}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements.front() + " " + std::to_string(c.elements.size()));
    const StopResult r = checkLogicalblockGroup("R2", c.elements, topology, candidates[c.index], c.index, robot(),
                                                "BG1", length, candidates);
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.stopIndex, c.stopIndex);
    EXPECT_EQ(edgesOf({r.stopTask}), c.stopEdge);
    EXPECT_NEAR(r.stopTask.percentage, c.stopAt, 1e-12);
  }
}

TEST_F(CollisionTest, MutexRegionsBlockOnlyPhysicallyAndOnlyOnTheirMap) {
  auto& topology = h.dispatcher().m_topology;
  topology.blockGroups["BG1"] = {"Mutex-1"};
  r2().heldBlockGroups = {"BG1"};
  EXPECT_EQ(TaskExcutor::checkPhyBlockGroup("BG1", {1.5, 0.0, 0.0}, robot()).name, "Mutex-1");
  EXPECT_FALSE(TaskExcutor::checkPhyBlockGroup("BG1", {5.0, 0.0, 0.0}, robot()).found);
  EXPECT_FALSE(TaskExcutor::checkPhyBlockGroup("Nope", {1.5, 0.0, 0.0}, robot()).found);

  pass(routeTasks({1, 2, 3}));
  // The footprint (radius 0.4) touches the region (from x = 1) at x = 0.6.
  EXPECT_EQ(edgesOf(ex().m_out_list), Ids{}) << "stopped 0.2 m before 0.6 m: inside the first step";
  ex().reset();
  ASSERT_TRUE(h.setParam("PlanStep", 0.3));
  pass(routeTasks({1, 2, 3}));
  EXPECT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}}));
  EXPECT_EQ(h.log.containing("[BlockCollision][R1|R2|Mutex-1|").empty(), false);

  // On another map the region never blocks.
  robot().currentMap = "B";
  EXPECT_FALSE(TaskExcutor::checkPhyBlockGroup("BG1", {1.5, 0.0, 0.0}, robot()).found);
}

TEST_F(CollisionTest, GroupsHeldByRobotsAndOtherSystemsStopTheRobot) {
  auto& d = h.dispatcher();
  d.m_topology.blockGroups["BG1"] = {"LM2"};
  d.m_topology.blockGroups["BG2"] = {pathName(2, 3)};
  d.m_block_group_owner = {{"BG1", "R2"}, {"BG2", "WMS"}, {"BG3", ""}};
  EXPECT_EQ(otherSysBlockGroups(d.m_block_group_owner, d.m_robots), (std::vector<std::string>{"BG2"}));

  // R2 holds the landmark LM2: R1 stops 0.2 m before it.
  r2().heldBlockGroups = {"BG1"};
  pass(routeTasks({1, 2, 3}));
  ASSERT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}, {1, 2}}));
  EXPECT_EQ(h.log.containing("[BlockLMCollision][R1|1|2|BG1|R2|").size(), 1u);

  // The other system's path (LM2, LM3) stops R1 at LM2 (the step ending
  // there is dropped with it).
  r2().heldBlockGroups.clear();
  fresh();
  pass(routeTasks({1, 2, 3}));
  EXPECT_EQ(edgesOf(ex().m_out_list), (Ids{{1, 2}, {1, 2}}));
  EXPECT_EQ(h.log.containing("[BlockedByOtherSys][R1|R1 is blocked by WMS in block group's edge BG2]").size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
