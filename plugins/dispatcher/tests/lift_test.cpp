// Lifts on a robot's way: what a robot records from its coming steps, the
// window cut at the lift until it stands ready, which robot the lift serves,
// the calls that send it or close its door, and a ride between two floors,
// with the lift status published as the device plug-ins publish it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/device_site.h"

namespace dispatcher_test {
namespace {

using Calls = std::vector<std::string>;

struct Report {
  std::string area;
  uint32_t state = 2;
  std::string door = "OPEN";
};

class LiftTest : public DeviceSiteTest {
 protected:
  void SetUp() override {
    DeviceSiteTest::SetUp();
    h.clock.advanceMs(2001);
  }

  // `robot` passes `tasks` to the lift with all of them as window; gives
  // the window left.
  std::vector<RobotMoveTask> pass(const std::string& liftName, const std::vector<RobotMoveTask>& tasks,
                                  const std::string& robot = "R1") {
    std::vector<RobotMoveTask> all = tasks;
    std::vector<RobotMoveTask> window = tasks;
    lift(liftName).modifyTask(h.robot(robot), all, window);
    return window;
  }
  void report(const std::string& liftName, const Report& r) { reportLift(liftName, r.area, r.state, r.door); }
  static std::vector<std::string> ids(const std::vector<RobotMoveTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.task_id);
    return out;
  }
};

TEST_F(LiftTest, RobotRecordsWhatItNeedsAndItsWindowStopsAtTheLiftUntilItIsReady) {
  struct Case {
    const char* what;
    std::vector<std::string> route;
    Report lift;
    double openLiftDist;
    size_t window;
    std::string action;
    std::string area;
  };
  const Case cases[] = {
      {"enter step is the current one", {"LM5", "SM6", "LM7"}, {"B"}, 0, 0, "enter", "A"},
      {"enter at exactly OpenLiftDist", {"LM3", "LM4", "LM5", "SM6"}, {"B"}, 6, 2, "enter", "A"},
      {"enter beyond OpenLiftDist", {"LM3", "LM4", "LM5", "SM6"}, {"B"}, 5.9, 2, "ignore", "A"},
      {"lift ready in the robot's area", {"LM4", "LM5", "SM6", "LM7"}, {"A"}, 10, 2, "enter", "A"},
      {"lift there but moving", {"LM4", "LM5", "SM6", "LM7"}, {"A", 1}, 10, 1, "enter", "A"},
      {"lift there but its door closed", {"LM4", "LM5", "SM6", "LM7"}, {"A", 2, "CLOSE"}, 10, 1, "enter", "A"},
      {"leave, lift elsewhere", {"SM6", "LM7", "LM8"}, {"A"}, 10, 0, "leave", "B"},
      {"leave, lift ready where the robot gets out", {"SM6", "LM7", "LM8"}, {"B"}, 10, 1, "leave", "B"},
      {"no lift on the way", {"LM1", "LM2", "LM3"}, {"A"}, 10, 2, "ignore", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(h.setParam("OpenLiftDist", c.openLiftDist));
    report("L1", c.lift);
    const std::vector<RobotMoveTask> window = pass("L1", route(c.route));
    EXPECT_EQ(window.size(), c.window);
    const LiftRobotAction& recorded = lift("L1").actions.at("R1");
    EXPECT_EQ(liftActionText(recorded.action), c.action);
    EXPECT_EQ(recorded.area, c.area);
  }
}

// LM5, the last point before the lift, belongs to a block group: a robot
// whose way leaves the group only into the lift waits before the group
// while the lift is elsewhere, and calls it from there; once it holds the
// group, or with the lift ready, its window reaches the lift as ever.
TEST_F(LiftTest, RobotWaitsForTheLiftBeforeABlockGroupItCouldLeaveOnlyIntoTheLift) {
  h.dispatcher().m_topology.blockGroups["BG"] = {"LM5"};
  ASSERT_TRUE(h.setParam("OpenLiftDist", 1.0));
  const std::vector<std::string> way{"LM3", "LM4", "LM5", "SM6"};
  struct Case {
    const char* what;
    Report lift;
    std::vector<std::string> held;
    size_t window;
    std::string action;
  };
  const Case cases[] = {
      {"lift elsewhere: wait before the group, call from afar", {"B"}, {}, 1, "enter"},
      {"lift ready here: on into the lift", {"A"}, {}, 3, "ignore"},
      {"group held already: up to the lift", {"B"}, {"BG"}, 2, "ignore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    report("L1", c.lift);
    h.robot("R1").heldBlockGroups = c.held;
    EXPECT_EQ(pass("L1", route(way)).size(), c.window);
    EXPECT_EQ(liftActionText(lift("L1").actions.at("R1").action), c.action);
  }
}

TEST_F(LiftTest, RobotStoppedAtTheLiftWaitsForTheRobotInItOrElseTheLift) {
  WaitForGraph& graph = h.dispatcher().m_wait_for;
  report("L1", {"B"});
  EXPECT_EQ(pass("L1", route({"LM5", "SM6", "LM7"})).size(), 0u);
  EXPECT_EQ(graph.edges(), (std::vector<WaitEdge>{{"R1", "L1", true, WaitEdge::LIFT, "L1", ""}}));

  // R2 stands in the cabin; R2 in turn waits for R1's path: a circular wait.
  Robot& r2 = h.robot("R2");
  r2.x = 15.0;
  r2.y = 0.0;
  r2.topoPositions = {{id("LM5"), id("SM6"), 1.0}};
  graph.clear();
  pass("L1", route({"LM5", "SM6", "LM7"}));
  EXPECT_EQ(graph.edges(), (std::vector<WaitEdge>{{"R1", "R2", false, WaitEdge::LIFT, "L1", ""}}));
  graph.add({"R2", "R1", false, WaitEdge::OCCUPIED_PATH, "", ""});
  ASSERT_EQ(graph.findCycles().size(), 1u);
  EXPECT_EQ(graph.findCycles()[0].text(),
            "Circular wait: R1 waits for R2 at lift L1, R2 waits for R1 at occupied path.");

  // A window that still drives up to the lift records nothing.
  graph.clear();
  pass("L1", route({"LM4", "LM5", "SM6", "LM7"}));
  EXPECT_TRUE(graph.edges().empty());
}

// The lift carries one robot at a time: while another robot stands in the
// cabin, on this floor's map or already switched to the other one (where
// the collision step does not see it), the lift standing ready does not
// let a robot in; the robot's window stops before the lift.
TEST_F(LiftTest, ReadyLiftWithARobotInTheCabinLetsNoOtherRobotIn) {
  report("L1", {"A"});
  const std::vector<std::string> way{"LM4", "LM5", "SM6", "LM7"};
  ASSERT_EQ(pass("L1", route(way)).size(), 2u);

  Robot& r2 = h.robot("R2");
  r2.x = 15.0;
  r2.y = 0.0;
  r2.topoPositions = {{id("LM5"), id("SM6"), 1.0}};
  EXPECT_EQ(pass("L1", route(way)).size(), 1u);
  EXPECT_EQ(liftActionText(lift("L1").actions.at("R1").action), "enter");

  // Out of the cabin, R2 no longer keeps the lift taken.
  r2.x = 16.0;
  r2.topoPositions = {{id("SM6"), id("LM7"), 0.33}};
  EXPECT_EQ(pass("L1", route(way)).size(), 2u);
}

TEST_F(LiftTest, StepsFromTheSwitchPointThatAreNotTheFirstOrAreMapSwitchStepsAreNotALeave) {
  std::vector<RobotMoveTask> self = route({"SM6", "LM7"});
  self[0].id = SELF_POSITION;
  std::vector<RobotMoveTask> switchStep = route({"SM6", "LM7"});
  switchStep[0].switch_map = "m2";
  for (const auto& tasks : {self, switchStep}) {
    report("L1", {"A"});
    EXPECT_EQ(pass("L1", tasks).size(), 1u);
    EXPECT_EQ(lift("L1").actions.at("R1").action, LiftRobotAction::IGNORE);
  }
}

TEST_F(LiftTest, LeaveIsServedFirstThenTheLastRobotWaitingToEnter) {
  using Needs = std::map<std::string, LiftRobotAction>;
  const LiftRobotAction enterA{LiftRobotAction::ENTER, "A"};
  const LiftRobotAction enterB{LiftRobotAction::ENTER, "B"};
  const LiftRobotAction leaveB{LiftRobotAction::LEAVE, "B"};
  const LiftRobotAction leaveNowhere{LiftRobotAction::LEAVE, ""};
  const LiftRobotAction enterNowhere{LiftRobotAction::ENTER, ""};
  struct Case {
    const char* what;
    std::string lift;
    Report status;
    Needs needs;
    Calls calls;
  };
  const Case cases[] = {
      {"enter", "L1", {"B"}, {{"R1", enterA}}, {"VyrProxy:CallLift(L1,A)"}},
      {"leave after an enter in name order", "L1", {"A", 2, "CLOSE"}, {{"R1", enterA}, {"R2", leaveB}},
       {"VyrProxy:CallLift(L1,B)"}},
      {"leave before an enter in name order", "L1", {"A", 2, "CLOSE"}, {{"R1", leaveB}, {"R2", enterA}},
       {"VyrProxy:CallLift(L1,B)"}},
      {"two enters: the last in name order", "L1", {"A", 2, "CLOSE"}, {{"R1", enterA}, {"R2", enterB}},
       {"VyrProxy:CallLift(L1,B)"}},
      {"leave with the door open elsewhere", "L1", {"A"}, {{"R1", leaveB}}, {"VyrProxy:CallLift(L1,CLOSEDOOR)"}},
      {"leave where the lift stands", "L1", {"B", 1, "CLOSE"}, {{"R1", leaveB}}, {"VyrProxy:CallLift(L1,B)"}},
      {"leave without an area", "L1", {"A"}, {{"R1", leaveNowhere}}, {"VyrProxy:CallLift(L1,CLOSEDOOR)"}},
      {"leave without an area, door closed", "L1", {"A", 2, "CLOSE"}, {{"R1", leaveNowhere}}, {}},
      {"enter without an area", "L1", {"A"}, {{"R1", enterNowhere}}, {}},
      {"nobody needs it", "L1", {"A"}, {}, {}},
      {"no door: leave with the door open elsewhere", "L2", {"A"}, {{"R1", leaveB}}, {"VyrSimLift:CallLift(L2,B)"}},
      {"no door: leave without an area", "L2", {"A"}, {{"R1", leaveNowhere}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h.clock.advanceMs(2001);
    report(c.lift, c.status);
    for (const auto& need : c.needs) lift(c.lift).actions[need.first] = need.second;
    lift(c.lift).run();
    EXPECT_EQ(takeCalls(), c.calls);
  }
}

TEST_F(LiftTest, NothingIsSentInAPassWhereCallsAreNotAllowed) {
  const auto runWith = [&](int64_t afterMs, const std::string& area) {
    h.clock.advanceMs(afterMs);
    report("L1", {"B", 2, "CLOSE"});
    lift("L1").actions["R1"] = {LiftRobotAction::ENTER, area};
    lift("L1").run();
    return takeCalls();
  };
  EXPECT_EQ(runWith(0, "A"), (Calls{"VyrProxy:CallLift(L1,A)"}));
  EXPECT_EQ(runWith(1000, "C"), Calls{}) << "the wanted area changed, but too soon";
  EXPECT_FALSE(lift("L1").callAllowed);
  EXPECT_EQ(runWith(1000, "C"), Calls{}) << "exactly 2 s is not more than 2 s";
  EXPECT_EQ(runWith(1, "C"), (Calls{"VyrProxy:CallLift(L1,C)"}));
}

TEST_F(LiftTest, RideBetweenTwoFloors) {
  const std::vector<RobotMoveTask> toLift = route({"LM4", "LM5", "SM6", "LM7", "LM8"});
  const std::vector<RobotMoveTask> inLift(toLift.begin() + 2, toLift.end());
  struct Pass {
    const char* what;
    const std::vector<RobotMoveTask>& tasks;
    Report status;
    std::vector<std::string> window;
    Calls calls;
  };
  const Pass passes[] = {
      {"called to the waiting area", toLift, {"B", 2, "CLOSE"}, {"LM4>LM5"}, {"VyrProxy:CallLift(L1,A)"}},
      {"travelling", toLift, {"A", 1, "CLOSE"}, {"LM4>LM5"}, {"VyrProxy:CallLift(L1,A)"}},
      {"arrived, door still closed", toLift, {"A", 2, "CLOSE"}, {"LM4>LM5"}, {"VyrProxy:CallLift(L1,A)"}},
      {"ready: the step into the lift", toLift, {"A", 2, "OPEN"}, {"LM4>LM5", "LM5>SM6"},
       {"VyrProxy:CallLift(L1,A)"}},
      {"inside: door closed first", inLift, {"A", 2, "OPEN"}, {}, {"VyrProxy:CallLift(L1,CLOSEDOOR)"}},
      {"then sent to the target area", inLift, {"A", 2, "CLOSE"}, {}, {"VyrProxy:CallLift(L1,B)"}},
      {"travelling up", inLift, {"B", 1, "CLOSE"}, {}, {"VyrProxy:CallLift(L1,B)"}},
      {"arrived: the step out", inLift, {"B", 2, "OPEN"}, {"SM6>LM7"}, {"VyrProxy:CallLift(L1,B)"}},
  };
  for (const Pass& p : passes) {
    SCOPED_TRACE(p.what);
    h.clock.advanceMs(2001);
    report("L1", p.status);
    EXPECT_EQ(ids(pass("L1", p.tasks)), p.window);
    h.dispatcher().runLift();
    Calls l1;
    for (const auto& call : takeCalls()) {
      if (call.find("(L1,") != std::string::npos) l1.push_back(call);
    }
    EXPECT_EQ(l1, p.calls);
  }
}

}  // namespace
}  // namespace dispatcher_test
