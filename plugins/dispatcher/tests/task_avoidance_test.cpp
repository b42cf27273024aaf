// Avoidance tasks: a robot blocked inside one of its avoid-obstacle regions
// gets one task to a target AvoidPlanDist ahead on its route, with the
// circle it needs, unless that circle touches another robot's held block
// groups, occupied path or avoid space; and once the robot has driven it,
// the block is planned afresh.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/device_site.h"
#include "support/scripted_robot.h"
#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using qlm::algorithm::Region;

struct Step {
  std::string from;
  std::string to;
  double percentage = 1.0;
  std::string operation = "Wait";
};

// Tests of generateAvoidTask alone: R1 gets its place and its executor tasks by hand, and the
// result is read from m_task_list and from R1's avoid fields.
class TaskAvoidanceTest : public DeviceSiteTest {
 protected:
  void SetUp() override {
    DeviceSiteTest::SetUp();
    ASSERT_EQ(r1().avoidObsRegions.count("Avoid-1"), 1u);
    ASSERT_EQ(h.dispatcher().m_robots.at("R2").avoidObsRegions.count("Avoid-1"), 0u);
    ASSERT_TRUE(h.setParam("AvoidPlanDist", 3.0));
  }

  Robot& r1() { return h.robot("R1"); }
  Robot& r2() { return h.robot("R2"); }
  TaskDispatcher& tasks() { return r1().taskDispatcher; }

  // R1 stands at (x, y) of map m1 holding `steps` in its executor.
  void hold(double x, double y, const std::vector<Step>& steps) {
    // Also clears what an earlier call left behind, namely the avoiding flag, the executor list
    // and m_task_list. The loops over cases rely on this, since sent() reads the first task.
    r1().x = x;
    r1().y = y;
    r1().currentMap = "A";
    r1().avoiding = false;
    std::vector<RobotMoveTask>& list = r1().taskExcutor.m_excutor_list;
    list.clear();
    for (const Step& s : steps) {
      RobotMoveTask t = route({s.from, s.to}).front();
      t.percentage = s.percentage;
      t.operation = s.operation;
      list.push_back(t);
    }
    tasks().m_task_list.clear();
  }
  // The avoidance task made, as it goes to the robot.
  nlohmann::json sent() { return tasks().m_task_list.at(0).toJSON(); }
  size_t logged(const std::string& text) { return h.log.containing(text).size(); }
};

TEST_F(TaskAvoidanceTest, NoTaskOutsideTheRobotsAvoidRegionsOrWithoutTasks) {
  struct Case {
    const char* what;
    std::function<void()> change;
    const char* log;
  };
  const Case cases[] = {
      {"outside the region", [&] { r1().y = 13; }, "[R1][robot is not in the avoid_area!|1]"},
      {"region of another area", [&] { r1().currentMap = "B"; }, "[R1][robot is not in the avoid_area!|1]"},
      {"region not enabled for it", [&] { r1().avoidObsRegions.clear(); }, "[R1][robot is not in the avoid_area!|0]"},
      {"nothing to drive", [&] { r1().taskExcutor.m_excutor_list.clear(); }, "[R1][robot m_excutor_list is zero!]"},
  };
  // A copy, because one case clears R1's regions. Each round puts them back and makes its change
  // after hold(), which would otherwise overwrite the new y, map or task list.
  const auto enabled = r1().avoidObsRegions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold(1, 10, {{"LM10", "LM11"}});
    r1().avoidObsRegions = enabled;
    c.change();
    h.log.clear();
    EXPECT_FALSE(tasks().generateAvoidTask());
    // The number that ends the region lines agrees with the regions enabled for R1: 1 while
    // "Avoid-1" is there, 0 once they are cleared.
    EXPECT_EQ(logged(c.log), 1u);
    EXPECT_TRUE(tasks().m_task_list.empty());
    EXPECT_FALSE(r1().avoiding);
  }
}

// With AvoidPlanDist 3 the distance is measured along the route, across the end of an edge if
// needed. From x = 8 there are 2 m left to LM11 at x = 10, so the target lies 1 m into LM11-LM12,
// at x = 11. If no further edge can be counted, 2 m are too short and no task is made.
TEST_F(TaskAvoidanceTest, TargetIsTheFirstSampleAvoidPlanDistAheadOnTheRoute) {
  struct Case {
    const char* what;
    double x;
    std::vector<Step> steps;
    double targetX;  // -1: no target
    std::string edge;
  };
  const Case cases[] = {
      {"1 m into a 10 m edge", 1, {{"LM10", "LM11"}, {"LM11", "LM12"}}, 4, "LM10-LM11"},
      {"2 m left: on the next edge", 8, {{"LM10", "LM11"}, {"LM11", "LM12"}}, 11, "LM11-LM12"},
      {"two tasks on one edge count once", 1, {{"LM10", "LM11", 0.3}, {"LM10", "LM11"}}, 4, "LM10-LM11"},
      {"route too short", 8, {{"LM10", "LM11"}}, -1, ""},
      {"an operation is not driven", 8, {{"LM10", "LM11"}, {"LM11", "LM12", 1.0, "JackLoad"}}, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold(c.x, 10, c.steps);
    h.log.clear();
    if (c.targetX < 0) {
      EXPECT_FALSE(tasks().generateAvoidTask());
      EXPECT_EQ(logged("[R1][robot has not a target id|"), 1u);
      EXPECT_TRUE(tasks().m_task_list.empty());
      EXPECT_EQ(r1().taskExcutor.m_excutor_list.size(), c.steps.size()) << "the executor keeps its tasks";
      continue;
    }
    ASSERT_TRUE(tasks().generateAvoidTask());
    const nlohmann::json target = sent()["avoid"]["target"];
    // The target is one of the route's sample points, so it may lie a little beyond the exact
    // distance. The lower bound allows for rounding, the upper one for the gap between samples.
    EXPECT_GE(target["x"].get<double>(), c.targetX - 1e-9) << "at least AvoidPlanDist ahead";
    EXPECT_LT(target["x"].get<double>(), c.targetX + 0.05) << "the first such sample";
    EXPECT_NEAR(target["y"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ(sent()["source_id"].get<std::string>() + "-" + sent()["id"].get<std::string>(), c.edge);
  }
}

TEST_F(TaskAvoidanceTest, TaskCarriesTargetAndCircleAndReplacesEverything) {
  hold(1, 10, {{"LM10", "LM11"}, {"LM11", "LM12", 0.6}});
  // From x = 1 this asks for a target at x = 12, beyond LM11 at x = 10. The task must then carry
  // the second step's share, and 0.6 can be told from the first step's 1.0.
  ASSERT_TRUE(h.setParam("AvoidPlanDist", 11.0));
  ASSERT_TRUE(tasks().generateAvoidTask());
  EXPECT_EQ(logged("[R1][avoid obs]"), 1u);
  ASSERT_EQ(tasks().m_task_list.size(), 1u);
  EXPECT_TRUE(r1().taskExcutor.m_excutor_list.empty()) << "the executor was reset";

  const nlohmann::json task = sent();
  EXPECT_FALSE(task.contains("operation"));
  EXPECT_DOUBLE_EQ(task["percentage"].get<double>(), 0.6);
  EXPECT_EQ(tasks().m_task_list[0].stop_at_end, 1);
  const nlohmann::json& avoid = task["avoid"];
  const double px = avoid["target"]["x"].get<double>();
  EXPECT_GE(px, 12.0 - 1e-9);
  EXPECT_LT(px, 12.05);
  EXPECT_NEAR(avoid["target"]["theta"].get<double>(), 0.0, 1e-9);
  // The circle's centre is halfway between the robot and the target. For a target at x = 12 that
  // is 6.5, and the radius is 5.5 + 0.8 = 6.3.
  EXPECT_NEAR(avoid["circle"]["x"].get<double>(), (1.0 + px) / 2.0, 1e-9);
  EXPECT_NEAR(avoid["circle"]["y"].get<double>(), 10.0, 1e-9);
  EXPECT_NEAR(avoid["circle"]["radius"].get<double>(), (px - 1.0) / 2.0 + 0.8, 1e-9) << "plus twice its radius";

  // The same circle is kept on the robot. These are the fields another robot's circle is tested
  // against, as the next test does with R2's.
  EXPECT_TRUE(r1().avoiding);
  EXPECT_EQ(r1().avoidMap, "A");
  EXPECT_NEAR(r1().avoidCenterX, (1.0 + px) / 2.0, 1e-9);
  EXPECT_NEAR(r1().avoidRadius, (px - 1.0) / 2.0 + 0.8, 1e-9);
}

// The limit lies near 1.7 + 0.4 = 2.1 m from the circle's centre, so an occupied point 2 m away
// hits and one 2.2 m away does not. The same point on another map does not count.
TEST_F(TaskAvoidanceTest, CircleMustNotTouchAnotherRobotsSpace) {
  // AvoidPlanDist 1.8 from (1,10): the circle is centred near (1.9,10)
  // with a radius just above 1.7; R2's radius is 0.4.
  ASSERT_TRUE(h.setParam("AvoidPlanDist", 1.8));
  auto& topology = h.dispatcher().m_topology;
  // A block group is a list of names, and a name may be an edge, a landmark or a mutex region. The
  // groups cover each kind, near the circle or far from it.
  topology.blockGroups["BG-edge"] = {"LM10-LM11"};
  topology.blockGroups["BG-lm"] = {"LM10"};
  topology.blockGroups["BG-far"] = {"LM12", "LM1-LM2"};
  topology.blockGroups["BG-mutex"] = {"Mutex-9"};
  // The near side of this region is at y = 11.9, which is 1.9 m from the centre. That is outside
  // the bare radius of 1.7, so the expected hit depends on an added margin.
  topology.mutexRegions["Mutex-9"] = Region{"A", {{1.5, 11.9}, {2.3, 11.9}, {2.3, 12.5}, {1.5, 12.5}}};
  const auto occupied = [&](double y, const std::string& area) {
    r2().occupiedPath.pointLists = {{{1.9, y}}};
    r2().occupiedPath.areaName = area;
  };
  const auto avoidingAt = [&](double y, const std::string& map) {
    r2().avoiding = true;
    r2().avoidCenterX = 1.9;
    r2().avoidCenterY = y;
    r2().avoidMap = map;
  };
  struct Case {
    const char* what;
    std::function<void()> r2;
    const char* hit;  // the collision line, or nullptr
  };
  // In the last two cases the unknown name ends the look at R2's held groups, so "BG-edge" behind
  // it goes unseen although it hits when held alone.
  const Case cases[] = {
      {"avoid space 2 m away", [&] { avoidingAt(12.0, "A"); }, "robot is collision with avoid space |R2"},
      {"avoid space 2.2 m away", [&] { avoidingAt(12.2, "A"); }, nullptr},
      {"avoid space on another map", [&] { avoidingAt(12.0, "B"); }, nullptr},
      {"not avoiding", [&] { avoidingAt(12.0, "A"), r2().avoiding = false; }, nullptr},
      {"occupied path 2 m away", [&] { occupied(12.0, "A"); }, "robot is collision with occPath |R2"},
      {"occupied path 2.2 m away", [&] { occupied(12.2, "A"); }, nullptr},
      {"occupied path on another map", [&] { occupied(12.0, "B"); }, nullptr},
      {"held edge", [&] { r2().heldBlockGroups = {"BG-edge"}; }, "robot is collision with edge |R2|BG-edge"},
      {"held landmark", [&] { r2().heldBlockGroups = {"BG-lm"}; }, "robot is collision with lm |R2|BG-lm"},
      {"held mutex region", [&] { r2().heldBlockGroups = {"BG-mutex"}; }, "robot is collision with block |R2|BG-mutex"},
      {"held far away", [&] { r2().heldBlockGroups = {"BG-far"}; }, nullptr},
      {"unknown group ends the group check", [&] { r2().heldBlockGroups = {"Nope", "BG-edge"}; }, nullptr},
      {"unknown group, occupied path still checked",
       [&] { r2().heldBlockGroups = {"Nope", "BG-edge"}, occupied(12.0, "A"); },
       "robot is collision with occPath |R2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r2().avoiding = false;
    r2().heldBlockGroups.clear();
    r2().occupiedPath = OccupiedPath();
    c.r2();
    hold(1, 10, {{"LM10", "LM11"}});
    h.log.clear();
    const bool made = tasks().generateAvoidTask();
    if (c.hit) {
      EXPECT_FALSE(made);
      EXPECT_EQ(logged(std::string("[R1][") + c.hit), 1u);
      EXPECT_EQ(logged("[R1][has collision]"), 1u);
      EXPECT_TRUE(tasks().m_task_list.empty());
      EXPECT_FALSE(r1().avoiding);
    } else {
      EXPECT_TRUE(made);
      EXPECT_NEAR(r1().avoidRadius, 1.7, 0.01);
    }
  }
}

// Whole passes: R1 drives LM20-LM21-LM22 inside an avoid region, is
// blocked, drives the avoidance task, and its block is planned again.
class AvoidanceRunTest : public TrafficSiteTest {
 protected:
  // The region is entered both in the topology and on the robot. It covers LM20 to LM22 and
  // reaches 2 m to each side of their road at y = 20.
  void SetUp() override {
    TrafficSiteTest::SetUp();
    ASSERT_TRUE(h.setParam("AutoLock", false));
    ASSERT_TRUE(h.setParam("BlockToAvoidTime", 1.0));
    const Region region{"A", {{-1, 18}, {23, 18}, {23, 22}, {-1, 22}}};
    h.dispatcher().m_topology.avoidObsRegions["Avoid-1"] = region;
    robot().avoidObsRegions["Avoid-1"] = region;
    RobotOrder& order = giveOrder(blockAt("LM22"));
    order.state = ORDERSTATE::RUNNING;
    robot().dispatchState = ORDERSTATE::RUNNING;
    robot().resetPending = false;
  }

  // Both members are built before SetUp runs, so before the scene is loaded; h belongs to the base
  // class and exists by then. R2 stands on the row at y = 10, outside the region and off R1's
  // route.
  ScriptedRobot r1{h, "R1", "m1", "LM20", 0.0, 20.0};
  ScriptedRobot r2{h, "R2", "m1", "LM5", 0.0, 10.0};
};

TEST_F(AvoidanceRunTest, AfterTheAvoidanceTaskTheBlockIsPlannedAfresh) {
  // Driving, then blocked for longer than BlockToAvoidTime.
  for (int pass = 0; pass < 3; ++pass) runPass(h, {&r1, &r2});
  ASSERT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
  r1.setErrorCodes({"52200"});
  runPass(h, {&r1, &r2});
  ASSERT_EQ(tasks().m_step, TaskDispatcher::WAIT_BLOCKED);
  // One millisecond more than the 1.0 s of BlockToAvoidTime, counted from the pass that saw the
  // error.
  h.clock.advanceMs(1001);
  runPass(h, {&r1, &r2});
  ASSERT_EQ(tasks().m_step, TaskDispatcher::AVOIDING);
  r1.setErrorCodes({});

  // The robot drives the avoidance step it was sent; the block stays
  // running all along and is planned afresh once the step is done.
  bool avoidSent = false;
  // The limit of 20 passes makes a robot stuck in AVOIDING fail the check below instead of looping
  // for ever. avoidSent gathers over the passes, as the step need not show in the last one.
  for (int pass = 0; pass < 20 && tasks().m_step == TaskDispatcher::AVOIDING; ++pass) {
    runPass(h, {&r1, &r2});
    for (const auto& step : r1.steps()) avoidSent = avoidSent || step.contains("avoid");
    EXPECT_NE(tasks().m_order_state, ORDERSTATE::FINISHED);
  }
  EXPECT_TRUE(avoidSent);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH) << "planned afresh";
  runPass(h, {&r1, &r2});
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING) << "not FINISHED";
  EXPECT_FALSE(robot().avoiding);
  // back() on an empty vector is undefined, hence the fatal check. The new path still has to end
  // at LM22, the block's own location.
  ASSERT_FALSE(tasks().m_next_path.empty());
  EXPECT_EQ(tasks().m_next_path.back(), 22);
}

}  // namespace
}  // namespace dispatcher_test
