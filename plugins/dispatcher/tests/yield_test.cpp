// Giving way in a circular wait that no block group could prevent: the
// rule that picks the one robot of a ring that gives way, and two robots
// meeting head-on on the test site's lane LM5-LM6-LM7-LM8, which has the
// side point LM9 on the longer way round (LM6-LM9-LM8).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/scripted_robot.h"
#include "support/traffic_site.h"
#include "traffic/yield_rule.h"

namespace dispatcher_test {
namespace {

CircularWait ring(const std::vector<WaitEdge>& edges) {
  CircularWait out;
  out.edges = edges;
  return out;
}

WaitEdge pathWait(const std::string& waiter, const std::string& holder) {
  return {waiter, holder, false, WaitEdge::OCCUPIED_PATH, "", ""};
}

TEST(YieldRuleTest, OneRobotOfARingGivesWayAndThePairNeverSwaps) {
  std::map<std::string, std::string> blocks{{"R1", "o1/b1"}, {"R2", "o2/b1"}, {"R3", "o3/b1"}};
  const YieldRule::BlockOf blockOf = [&](const std::string& name) { return blocks[name]; };
  YieldRule rule;
  using Choice = YieldRule::Choice;

  // Head-on: the robot whose name comes last gives way, pass after pass.
  const CircularWait headOn = ring({pathWait("R1", "R2"), pathWait("R2", "R1")});
  EXPECT_EQ(rule.choose(headOn, blockOf), (Choice{"R2", "R1"}));
  EXPECT_EQ(rule.choose(headOn, blockOf), (Choice{"R2", "R1"}));

  // Only a robot on another's way can free it: R1 waits for R2 at a block
  // group, so only R1 (on R2's way) can give way, whatever the names.
  YieldRule fresh;
  const CircularWait groupAndPath = ring({{"R1", "R2", false, WaitEdge::BLOCK_GROUP, "3", ""}, pathWait("R2", "R1")});
  EXPECT_EQ(fresh.choose(groupAndPath, blockOf), (Choice{"R1", "R2"}));
  // The same pair meets again while R1 keeps its block: R2 is still not
  // asked, even where R1 is the only one that could be.
  const CircularWait reversed = ring({pathWait("R1", "R2"), {"R2", "R1", false, WaitEdge::BLOCK_GROUP, "3", ""}});
  EXPECT_EQ(fresh.choose(reversed, blockOf), Choice());
  // R1 has moved on to another block: the pair is met as new.
  blocks["R1"] = "o1/b2";
  EXPECT_EQ(fresh.choose(reversed, blockOf), (Choice{"R2", "R1"}));

  // Nobody can give way when every wait is for a group or an outside holder.
  const CircularWait groups = ring({{"R1", "R3", false, WaitEdge::BLOCK_GROUP, "1", ""},
                                    {"R3", "R1", false, WaitEdge::MUTEX_REGION, "MR", "2"}});
  EXPECT_EQ(rule.choose(groups, blockOf), Choice());
}

// The robot chosen finds no place to go: the turn passes to the other robot
// of the pair once, and never back while the meeting lasts. Each choice is
// announced (fresh) once.
TEST(YieldRuleTest, TurnPassesOnceWhenTheChosenRobotHasNoPlaceToGo) {
  std::map<std::string, std::string> blocks{{"R1", "o1/b1"}, {"R2", "o2/b1"}};
  const YieldRule::BlockOf blockOf = [&](const std::string& name) { return blocks[name]; };
  YieldRule rule;
  using Choice = YieldRule::Choice;
  const CircularWait headOn = ring({pathWait("R1", "R2"), pathWait("R2", "R1")});

  Choice first = rule.choose(headOn, blockOf);
  EXPECT_EQ(first, (Choice{"R2", "R1"}));
  EXPECT_TRUE(first.fresh);
  EXPECT_FALSE(rule.choose(headOn, blockOf).fresh);

  rule.cannotYield("R1", "R2", blocks["R2"]);  // not R1's turn: nothing changes
  EXPECT_EQ(rule.choose(headOn, blockOf), (Choice{"R2", "R1"}));

  rule.cannotYield("R2", "R1", blocks["R1"]);
  Choice passed = rule.choose(headOn, blockOf);
  EXPECT_EQ(passed, (Choice{"R1", "R2"}));
  EXPECT_TRUE(passed.fresh);
  EXPECT_FALSE(rule.choose(headOn, blockOf).fresh);

  rule.cannotYield("R1", "R2", blocks["R2"]);  // R1 has no place either: the turn stays
  EXPECT_EQ(rule.choose(headOn, blockOf), (Choice{"R1", "R2"}));

  // R1 moves on to another block: the pair is met as new.
  blocks["R1"] = "o1/b2";
  EXPECT_EQ(rule.choose(headOn, blockOf), (Choice{"R2", "R1"}));
}

class HeadOnTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    ASSERT_TRUE(h.setParam("AutoLock", false));
    h.robot("R2").currentMap = "A";
  }

  std::string blockedText(const std::string& robotName) {
    const auto& messages = h.robot(robotName).errorMsgs;
    auto found = messages.find(52106);
    return found == messages.end() ? "<none>" : found->second;
  }
  bool at(const std::string& robotName, double x, double y) {
    const Robot& robot = h.robot(robotName);
    return std::hypot(robot.x - x, robot.y - y) < 0.05;
  }
  // Runs passes until R1 stands at LM8 and R2 at LM5 (or 600 passes went by).
  void expectBothArrive() {
    bool arrived = false;
    for (int pass = 0; pass < 600 && !arrived; ++pass) {
      runPass(h, {&r1, &r2});
      arrived = at("R1", 9, 10) && at("R2", 0, 10);
    }
    EXPECT_TRUE(arrived) << "R1 at " << h.robot("R1").x << "," << h.robot("R1").y << ", R2 at " << h.robot("R2").x
                         << "," << h.robot("R2").y << "; R1: " << blockedText("R1") << "; R2: " << blockedText("R2");
  }

  ScriptedRobot r1{h, "R1", "m1", "LM5", 0.0, 10.0, 0.0};
  ScriptedRobot r2{h, "R2", "m1", "LM7", 6.0, 10.0, 3.141592653589793};
};

// R1 drives east from LM5 to LM8, R2 west from LM7 to LM5: they stop in
// front of each other on LM5-LM6-LM7. R2 (the later name) gives way at
// LM9 until R1 has passed; both arrive.
TEST_F(HeadOnTest, RobotsMeetingHeadOnOutsideAnyGroupBothArrive) {
  runPass(h, {&r1, &r2});
  sendRobotTo(h, "R1", "LM8");
  sendRobotTo(h, "R2", "LM5");
  expectBothArrive();
  EXPECT_EQ(h.log.containing("[R2][YieldTo|R1|LM9]").size(), 1u);
  EXPECT_EQ(h.log.containing("[GiveWay][R1|").size(), 0u) << "R1 never gives way";
}

// The same meeting while R2 is in an avoidance move of its own (it got
// one after waiting behind another robot): asked to give way, it gives the
// avoidance move up and goes to LM9 instead of keeping the ring waiting.
TEST_F(HeadOnTest, RobotInAnAvoidanceMoveOfItsOwnStillGivesWay) {
  runPass(h, {&r1, &r2});
  sendRobotTo(h, "R1", "LM8");
  sendRobotTo(h, "R2", "LM5");
  runPass(h, {&r1, &r2});
  ASSERT_EQ(h.robot("R2").taskDispatcher.m_step, TaskDispatcher::FOLLOW_PATH);
  h.robot("R2").taskDispatcher.m_step = TaskDispatcher::AVOIDING;
  expectBothArrive();
  EXPECT_EQ(h.log.containing("[R2][YieldTo|R1|LM9]").size(), 1u);
}

// R2 gives way at LM9 while R1 stands still short of it (R1's steps take
// long). Waiting there, R2 waits for R1 in the pass's graph, though no
// executor stops it; a third robot stopped behind R2 on R1's way closes a
// ring through that wait (here R1's wait for R2 stands for the chain). The
// ring is found and R2 gives the wait up: it plans its own way again
// instead of keeping the ring for good.
TEST_F(HeadOnTest, RingThroughARobotWaitingOffTheWayIsFoundAndEnded) {
  runPass(h, {&r1, &r2});
  sendRobotTo(h, "R1", "LM8");
  sendRobotTo(h, "R2", "LM5");
  TaskDispatcher& r2Tasks = h.robot("R2").taskDispatcher;
  const auto waitingOffTheWay = [&] {
    return r2Tasks.yielding() && r2Tasks.m_step == TaskDispatcher::AVOIDING &&
           h.robot("R2").taskExcutor.m_state == TaskExcutor::FINISHED;
  };
  for (int pass = 0; pass < 300 && !waitingOffTheWay(); ++pass) {
    if (r2Tasks.yielding()) r1.setPassesPerStep(100000);  // R1 does not pass meanwhile
    runPass(h, {&r1, &r2});
  }
  ASSERT_TRUE(waitingOffTheWay());
  ASSERT_TRUE(at("R2", 6, 12.5));
  runPass(h, {&r1, &r2});
  const WaitEdge givingWay{"R2", "R1", false, WaitEdge::GIVING_WAY, "", ""};
  const std::vector<WaitEdge>& edges = h.dispatcher().m_wait_for.edges();
  EXPECT_EQ(std::count(edges.begin(), edges.end(), givingWay), 1);

  WaitForGraph& graph = h.dispatcher().m_wait_for;
  graph.add({"R1", "R2", false, WaitEdge::OCCUPIED_PATH, "", ""});
  const std::vector<CircularWait> rings = graph.findCycles();
  ASSERT_EQ(rings.size(), 1u);
  EXPECT_EQ(rings[0].text(), "Circular wait: R1 waits for R2 at occupied path, R2 gives way to R1.");
  giveWayInCircularWaits(graph, h.dispatcher().m_yield_rule, h.dispatcher().m_robots);
  runPass(h, {&r1, &r2});
  EXPECT_EQ(h.log.containing("[R2][YieldStopped|R1]").size(), 1u);
  EXPECT_FALSE(r2Tasks.yielding());
  EXPECT_NE(r2Tasks.m_step, TaskDispatcher::AVOIDING);
}

}  // namespace
}  // namespace dispatcher_test
