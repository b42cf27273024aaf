// Re-planning while the robot drives: a better route once other robots'
// paths are penalised, the block's location lost on the way, driving a
// failed charge or recognition task's edge again, and the block's order
// state from the executor's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using Path = std::vector<int32_t>;

// Writes the dispatcher's and the executor's state by hand, so each test begins in the middle of a
// drive, and then calls a single planning or state step.
class TaskReplanningTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    // A failed task is planned again only for a robot under control, so the tests start with that
    // given.
    robot().underControl = true;
  }

  // R1 drives `path` for block `block`, planned in an earlier pass.
  void driving(const Block& block, const Path& path) {
    giveOrder(block);
    tasks().m_new_block = false;
    tasks().m_block = block;
    tasks().m_step = TaskDispatcher::FOLLOW_PATH;
    tasks().m_order_state = ORDERSTATE::RUNNING;
    tasks().m_next_path = path;
    // Emptied so that tasks found after a call prove that this call made them.
    tasks().m_task_list.clear();
  }

  // The executor's last failed task: `operation` from `source` to `target`.
  void failed(int32_t source, int32_t target, const std::string& operation, int32_t recognize) {
    RobotMoveTask task;
    task.source_point_id = source;
    task.target_point_id = target;
    task.operation = operation;
    task.recognize = recognize;
    robot().taskExcutor.m_last_failed_task = task;
    // The executor's state counts for the block only when the ids match; with another id the order
    // would be seen as waiting.
    robot().taskExcutor.m_block_id = "b1";
    robot().taskExcutor.m_state = TaskExcutor::FAILED;
  }

  // The log gathers over the whole test, so a count includes earlier rows and calls.
  size_t logged(const std::string& text) { return h.log.containing(text).size(); }
};

TEST_F(TaskReplanningTest, TheRestOfThePathTakesABetterRouteOncePenalised) {
  driving(blockAt("LM8", "JackLoad"), {5, 6, 7, 8});
  // The call returns true whether or not the route changes. Only the path, the task list and the
  // updatePath entry tell the two apart.
  EXPECT_TRUE(tasks().planPathBasedonTaskList());
  EXPECT_EQ(tasks().m_next_path, (Path{5, 6, 7, 8}));
  EXPECT_TRUE(tasks().m_task_list.empty());
  EXPECT_EQ(logged("[R1][updatePath|false]"), 1u);

  // R2 holds LM6-LM7-LM8.
  h.dispatcher().m_topology.updateCostByPath("R2", {{6, 7}, {7, 8}}, 100.0);
  // The penalty of 100 on 6-7 and 7-8 makes the way over 9 cheaper. The path still begins with
  // 5-6, the edge under way, and the tasks are made for all three edges.
  EXPECT_TRUE(tasks().planPathBasedonTaskList());
  EXPECT_EQ(tasks().m_next_path, (Path{5, 6, 9, 8}));
  ASSERT_EQ(tasks().m_task_list.size(), 3u);
  EXPECT_EQ(tasks().m_task_list[1].operation, "Wait");
  EXPECT_EQ(tasks().m_task_list[2].operation, "JackLoad");
  EXPECT_EQ(logged("[R1][updatePath|true]"), 1u);
  EXPECT_FALSE(tasks().m_abs_path.empty());

  // The edge being driven is kept: a path of two points stays.
  driving(blockAt("LM8"), {7, 8});
  h.dispatcher().m_order_manager.orders.erase("o1");
  // The penalty on 7-8 still applies, but there is nothing behind the current edge that could be
  // routed differently.
  EXPECT_TRUE(tasks().planPathBasedonTaskList());
  EXPECT_EQ(tasks().m_next_path, (Path{7, 8}));
  EXPECT_TRUE(tasks().m_task_list.empty());
}

TEST_F(TaskReplanningTest, ALostLocationIsARobotErrorUntilItResolvesAgain) {
  driving(blockAt("Nowhere"), {5, 6, 7, 8});
  EXPECT_FALSE(tasks().planPathBasedonTaskList());
  // The error is recorded on the robot, under its code, with the location's name in the text.
  EXPECT_EQ(robot().errorMsgs.at(60005), "Nowhere is not label or lm in the map.");

  // The next pass finds the location again: the error is marked cleared.
  report(RobotStatusBuilder("R1").ready(h.identity(), "m1"));
  tasks().m_block.location = "LM8";
  EXPECT_TRUE(tasks().planPathBasedonTaskList());
  // A cleared error keeps its code while its message is gone, so the presence of the code alone
  // does not mean the error still stands.
  EXPECT_EQ(robot().errorCodes.count(60005), 1u);
  EXPECT_EQ(robot().errorMsgs.count(60005), 0u);

  // This location stands for wherever the robot is and is in no map, so it must not raise the
  // error for an unknown place.
  tasks().m_block.location = "SELF_POSITION";
  robot().errorCodes.clear();
  EXPECT_TRUE(tasks().planPathBasedonTaskList());
  EXPECT_TRUE(robot().errorCodes.empty() && robot().errorMsgs.empty());
}

TEST_F(TaskReplanningTest, AFailedChargeOrRecognitionTaskDrivesItsEdgeAgain) {
  struct Case {
    const char* what;
    const char* operation;
    int32_t recognize;
    double x;
    const char* reported;
    bool underControl;
    Path path;  // empty: no re-plan
  };
  // A robot still near point 30 drives 30-31 again. One that has left it goes back first, giving
  // 31, 30, 31, unless the robot itself reports 52961, which forces the short path even from 0.6.
  // Rows with an empty path expect no new plan.
  const Case cases[] = {
      {"recognition at the source", "Wait", 1, 0.05, "[]", true, {30, 31}},
      {"recognition left the source", "Wait", 1, 0.6, "[]", true, {31, 30, 31}},
      {"retry forced by the robot", "Wait", 1, 0.6, "[{\"52961\":1}]", true, {30, 31}},
      {"charge at the source", "Charge", -1, 0.05, "[]", true, {30, 31}},
      {"charge left the source", "Charge", -1, 1.0, "[]", true, {31, 30, 31}},
      {"plain task", "Wait", 0, 0.05, "[]", true, {}},
      {"robot not under control", "Charge", 1, 0.05, "[]", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    driving(blockAt("CP31", c.operation), {30, 31});
    // Two passed points are one edge, so the first new task must be section 1, on the longer path
    // too.
    tasks().m_passed_path = {32, 30};
    failed(30, 31, c.operation, c.recognize);
    robot().underControl = c.underControl;
    robot().status.set_errors(c.reported);
    // The edge fraction is 0.0 in all rows, so it is the x coordinate that decides whether the
    // robot has left the source.
    placeAt(c.x, 30, {30, 31, 0.0});
    EXPECT_EQ(tasks().rePlanBlock(), !c.path.empty());
    if (c.path.empty()) {
      // A refusal must leave the path as it was and make no tasks.
      EXPECT_EQ(tasks().m_next_path, (Path{30, 31}));
      EXPECT_TRUE(tasks().m_task_list.empty());
    } else {
      EXPECT_EQ(tasks().m_next_path, c.path);
      ASSERT_EQ(tasks().m_task_list.size(), c.path.size() - 1);
      EXPECT_EQ(tasks().m_task_list.front().operationArgs()["dispatcherArgs"]["curSection"], 1)
          << "sections keep counting";
      EXPECT_EQ(tasks().m_task_list.back().operation, c.operation);
    }
    h.dispatcher().m_order_manager.orders.erase("o1");
  }
  // The short path was taken in the two rows at the source and the forced one, the long path in
  // the two rows that had left it.
  EXPECT_EQ(logged("[R1][recFailPath|2|30|31|]"), 3u);
  EXPECT_EQ(logged("[R1][midRecFailPath|3|31|30|31|]"), 2u);
}

TEST_F(TaskReplanningTest, OrderStateFromTheStepAndTheExecutor) {
  using TS = TaskDispatcher::TaskStep;
  using ES = TaskExcutor::ExcutorState;
  struct Case {
    TS step;
    ES executor;
    bool sameBlock;
    ORDERSTATE state;
    bool avoiding;
  };
  // While the block is still being planned, the executor's state is ignored. Later it is taken
  // over, with CANCEL counting as failed, but only for the same block; otherwise the order waits.
  // During avoidance FINISHED means RUNNING, since the end of the side move does not complete the
  // block.
  const Case cases[] = {
      {TS::PLAN_BLOCK, ES::FINISHED, true, ORDERSTATE::RUNNING, false},
      {TS::PLAN_BLOCK, ES::FAILED, true, ORDERSTATE::RUNNING, false},
      {TS::FOLLOW_PATH, ES::FINISHED, true, ORDERSTATE::FINISHED, false},
      {TS::FOLLOW_PATH, ES::FAILED, true, ORDERSTATE::FAILED, false},
      {TS::WAIT_BLOCKED, ES::CANCEL, true, ORDERSTATE::FAILED, false},
      {TS::FOLLOW_PATH, ES::SUSPENDED, true, ORDERSTATE::SUSPENDED, false},
      {TS::WAIT_BLOCKED, ES::RUNNING, true, ORDERSTATE::RUNNING, false},
      {TS::FOLLOW_PATH, ES::FINISHED, false, ORDERSTATE::WAITING, false},
      {TS::AVOIDING, ES::FINISHED, true, ORDERSTATE::RUNNING, true},
      {TS::AVOIDING, ES::FAILED, true, ORDERSTATE::FAILED, true},
      {TS::AVOIDING, ES::CANCEL, true, ORDERSTATE::FAILED, true},
      {TS::AVOIDING, ES::SUSPENDED, true, ORDERSTATE::SUSPENDED, true},
      {TS::AVOIDING, ES::BLOCKED, true, ORDERSTATE::RUNNING, true},
      {TS::AVOIDING, ES::RUNNING, false, ORDERSTATE::WAITING, true},
  };
  robot().underControl = false;  // a failed task is not re-planned
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.step << " " << c.executor << " " << c.sameBlock);
    tasks().m_block = blockAt("LM3");
    tasks().m_step = c.step;
    tasks().m_order_state = ORDERSTATE::RUNNING;
    robot().taskExcutor.m_state = c.executor;
    robot().taskExcutor.m_block_id = c.sameBlock ? "b1" : "b0";
    // Starts at the opposite value, so the check below passes only if the update really writes the
    // flag.
    robot().avoiding = !c.avoiding;
    tasks().updateOrderState();
    EXPECT_EQ(tasks().m_order_state, c.state);
    if (c.step != TS::PLAN_BLOCK) {
      EXPECT_EQ(robot().avoiding, c.avoiding);
    }
  }
  // The two entries come from the avoiding rows that failed and were cancelled.
  EXPECT_EQ(logged("[orderFailed][avoid|running]"), 2u);

  // FAILED stays whatever the executor does next.
  tasks().m_order_state = ORDERSTATE::FAILED;
  robot().taskExcutor.m_state = TaskExcutor::FINISHED;
  robot().taskExcutor.m_block_id = "b1";
  tasks().m_step = TS::FOLLOW_PATH;
  // A finished executor with the matching id would otherwise give FINISHED, as in the table.
  tasks().updateOrderState();
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::FAILED);
}

// The executor running out of steps ends the block only when the robot has
// been sent the path's last edge or stands at the block's point, or when
// its list was cut back on purpose; otherwise the rest of the way is planned
// from where the robot stands.
TEST_F(TaskReplanningTest, AMoveThatRanOutShortOfTheBlocksPointIsPlannedOnNotFinished) {
  struct Case {
    const char* what;
    double x;
    qlm::algorithm::TopoPos at;
    Path path;
    bool cutOnPurpose;
    ORDERSTATE state;
  };
  // The path holds what is left to drive, so {7, 8} means the last edge was already sent. The
  // first two rows share a path and differ in where the robot stands: at 6 the move ended short,
  // at 8 it arrived.
  const Case cases[] = {
      {"at LM6 with LM7 and LM8 still to go", 3, {5, 6, 1.0}, {5, 6, 7, 8}, false, ORDERSTATE::RUNNING},
      {"at LM8 (a path that passed LM6 twice)", 9, {7, 8, 1.0}, {5, 6, 7, 8}, false, ORDERSTATE::FINISHED},
      {"last edge sent", 3, {5, 6, 1.0}, {7, 8}, false, ORDERSTATE::FINISHED},
      {"list cut back to what was sent", 3, {5, 6, 1.0}, {5, 6, 7, 8}, true, ORDERSTATE::FINISHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Block block = blockAt("LM8");
    driving(block, c.path);
    placeAt(c.x, 10, c.at);
    TaskExcutor& executor = robot().taskExcutor;
    // Reset comes before the optional cut and the hand-set state, so nothing of the previous row
    // remains and the settings of this one are kept.
    executor.reset();
    if (c.cutOnPurpose) executor.keepSentTasks();
    executor.m_block_id = block.blockId;
    executor.m_state = TaskExcutor::FINISHED;
    // Earlier rows may have logged the same text, so only the increase is judged.
    const size_t before = logged("[R1][moveEndedShort|b1|8|");

    tasks().run(block);
    tasks().updateOrderState();
    EXPECT_EQ(tasks().m_order_state, c.state);
    const bool planned = c.state == ORDERSTATE::RUNNING;
    EXPECT_EQ(logged("[R1][moveEndedShort|b1|8|") - before, planned ? 1u : 0u);
    if (planned) {
      EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
      EXPECT_EQ(tasks().m_next_path.back(), 8);
      ASSERT_FALSE(tasks().m_task_list.empty());
      EXPECT_EQ(tasks().m_task_list.back().target_point_id, 8);
      // The executor was set to FINISHED above, so RUNNING shows that it has work again.
      EXPECT_EQ(executor.m_state, TaskExcutor::RUNNING);
    }
  }
}

TEST_F(TaskReplanningTest, AFailedTaskThatCannotBeReplannedFailsTheBlockUntilItIsPlannedAnew) {
  Block block = blockAt("LM3");
  driving(block, {1, 2, 3});
  RobotOrder& order = *h.dispatcher().m_order_manager.getOrder("o1");
  // Two errors are planted beforehand to see that a failure keeps them and a new plan removes
  // them.
  order.setError(60009, "Cannot find path to LM3");
  order.setError(60010, "multi-agent path is invalid");
  failed(2, 3, "Wait", -1);
  // The state is put back to RUNNING so that the same failure is handled twice: it is logged both
  // times, but the error's counter stays at 1.
  for (int pass = 0; pass < 2; ++pass) {
    tasks().m_order_state = ORDERSTATE::RUNNING;
    tasks().updateOrderState();
    EXPECT_EQ(tasks().m_order_state, ORDERSTATE::FAILED);
  }
  EXPECT_EQ(order.errors.at(60011).desc, "task failed. cannot replan!");
  EXPECT_EQ(order.errors.at(60011).times, 1);
  EXPECT_EQ(logged("[Text][Cannot rePlan]"), 2u);
  EXPECT_EQ(order.errors.count(60009), 1u) << "kept while FAILED";

  // A failed recognition is re-planned instead.
  tasks().m_order_state = ORDERSTATE::RUNNING;
  failed(2, 3, "Wait", 1);
  // The robot stands at the source of edge 2-3, so the new path is that edge alone, without a way
  // back.
  placeAt(3, 0, {2, 3, 0.0});
  tasks().updateOrderState();
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING);
  EXPECT_EQ(tasks().m_next_path, (Path{2, 3}));

  // Planned anew: the order's errors of the failed block go.
  tasks().m_order_state = ORDERSTATE::FAILED;
  // An update alone leaves FAILED in place, as the earlier test shows. Reset followed by run
  // starts the block over and allows RUNNING again.
  tasks().reset();
  placeAt(0, 0, {2, 1, 1.0});
  tasks().run(block);
  robot().taskExcutor.m_state = TaskExcutor::RUNNING;
  tasks().updateOrderState();
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING);
  // Counts cannot be negative, so a sum of zero means that none of the three errors is left.
  EXPECT_EQ(order.errors.count(60011) + order.errors.count(60010) + order.errors.count(60009), 0u);
}

}  // namespace
}  // namespace dispatcher_test
