// Whole dispatch passes with scripted robots: R1 drives a block of three
// edges (LM1-LM2-LM3-LM4) as the dispatcher sends it, R2 stands by.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/scripted_robot.h"
#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

class ScriptedRobotTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    ASSERT_TRUE(h.setParam("AutoLock", false));
    RobotOrder& order = giveOrder(blockAt("LM4"));
    order.state = ORDERSTATE::RUNNING;
    // The robot takes the order by hand, as if its block step had started it.
    robot().dispatchState = ORDERSTATE::RUNNING;
    robot().resetPending = false;
  }

  // Passes until R1's block is no longer running (at most `limit`).
  int drive(int limit) {
    for (int pass = 1; pass <= limit; ++pass) {
      runPass(h, {&r1, &r2});
      const int32_t state = robot().taskExcutor.m_state;
      if (state == TaskExcutor::FINISHED || state == TaskExcutor::FAILED) return pass;
    }
    return -1;
  }

  // How often each task id went out in a move-task list for R1.
  std::map<std::string, int> sentCounts() {
    std::map<std::string, int> counts;
    for (const auto& message : h.capture.commands()) {
      for (const auto& command : message.robot_cmds()) {
        if (command.uuid() != "R1" || command.code() != 3066) continue;
        const nlohmann::json parsed = nlohmann::json::parse(command.cmd());
        for (const auto& task : parsed["move_task_list"]) {
          ++counts[task["task_id"].get<std::string>()];
        }
      }
    }
    return counts;
  }

  ScriptedRobot r1{h, "R1", "m1", "LM1", 0.0, 0.0};
  ScriptedRobot r2{h, "R2", "m1", "LM5", 0.0, 10.0};
};

TEST_F(ScriptedRobotTest, DrivesAThreeEdgeBlockToFinished) {
  ASSERT_GT(drive(80), 0) << "the block never finished";
  EXPECT_TRUE(robot().taskExcutor.m_excutor_list.empty());
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING) << "read by the next pass";
  runPass(h, {&r1, &r2});
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::FINISHED);

  // Every step went out once, in driving order over the three edges.
  const auto steps = r1.steps();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(r1.finishedIds().size(), steps.size());
  for (const auto& sent : sentCounts()) EXPECT_EQ(sent.second, 1) << sent.first;
  std::vector<std::string> edges;
  for (const auto& step : steps) {
    const std::string e = step["source_id"].get<std::string>() + "-" + step["id"].get<std::string>();
    if (edges.empty() || edges.back() != e) edges.push_back(e);
  }
  EXPECT_EQ(edges, (std::vector<std::string>{"LM1-LM2", "LM2-LM3", "LM3-LM4"}));
  EXPECT_NEAR(robot().x, robot().edgeCurve(3, 4)->end.x, 1e-6);
}

TEST_F(ScriptedRobotTest, FailedStepLeavesTheExecutorFailed) {
  // Let the first step finish, then fail the next one.
  runPass(h, {&r1, &r2});
  for (int pass = 0; pass < 10 && r1.finishedIds().empty(); ++pass) runPass(h, {&r1, &r2});
  ASSERT_FALSE(r1.finishedIds().empty());
  r1.setOutcome(ScriptedRobot::Outcome::FAIL);
  ASSERT_GT(drive(10), 0);
  const TaskExcutor& ex = robot().taskExcutor;
  EXPECT_EQ(ex.m_state, TaskExcutor::FAILED);
  ASSERT_FALSE(ex.m_last_failed_task.task_id.empty());
  EXPECT_EQ(r1.steps()[r1.finishedIds().size()]["task_id"], ex.m_last_failed_task.task_id);
  const auto& msg = h.dispatcher().m_order_manager.getOrder("o1")->orderJson().at("msg");
  EXPECT_EQ(msg.get<std::string>().rfind("move_status Failed! ", 0), 0u) << msg;
}

TEST_F(ScriptedRobotTest, CancelledSuspendedBlockedAndErrorReportsReachTheRobot) {
  struct Case {
    ScriptedRobot::Outcome outcome;
    int32_t state;
  };
  const Case cases[] = {{ScriptedRobot::Outcome::CANCEL, TaskExcutor::CANCEL},
                        {ScriptedRobot::Outcome::SUSPEND, TaskExcutor::SUSPENDED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ScriptedRobot robot1(h, "R1", "m1", "LM1", 0.0, 0.0);
    robot().taskExcutor.reset();
    robot().taskExcutor.m_last_out_list.clear();
    tasks().reset();
    runPass(h, {&robot1, &r2});
    robot1.setOutcome(c.outcome);
    int32_t state = TaskExcutor::RUNNING;
    for (int pass = 0; pass < 10 && state != c.state; ++pass) {
      runPass(h, {&robot1, &r2});
      state = robot().taskExcutor.m_state;
    }
    EXPECT_EQ(state, c.state);
  }
  r1.setBlocked(true);
  r1.setErrorCodes({"52200", "52961"});
  runPass(h, {&r1, &r2});
  EXPECT_TRUE(robot().blocked);
  EXPECT_TRUE(robot().isErrorCode("52200"));
  EXPECT_TRUE(robot().isErrorCode("52961"));
}

}  // namespace
}  // namespace dispatcher_test
