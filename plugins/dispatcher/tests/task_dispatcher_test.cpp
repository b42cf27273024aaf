// The task dispatcher's step machine and path planning on the test site:
// planning a block once the robot stands still, the planning failures and
// their errors, the timed wait of a blocked robot, planning afresh after
// avoidance, the charge and recognition approaches, the cheapest path and
// the distance estimate, the multi-agent exchange and the passed path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using Path = std::vector<int32_t>;
using TopoPos = qlm::algorithm::TopoPos;

class TaskDispatcherTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    // R1 at LM1, come from LM2.
    placeAt(0, 0, {2, 1, 1.0});
  }

  // A task of the executor from `source` to `target` with `taskId`.
  static RobotMoveTask step(int32_t source, int32_t target, const std::string& taskId = "") {
    RobotMoveTask task;
    task.source_point_id = source;
    task.target_point_id = target;
    task.task_id = taskId;
    return task;
  }

  Path targets() {
    Path ids;
    for (const auto& t : tasks().m_task_list) ids.push_back(t.target_point_id);
    return ids;
  }

  size_t logged(const std::string& text) { return h.log.containing(text).size(); }
};

TEST_F(TaskDispatcherTest, ANewBlockIsPlannedOnceTheRobotStandsStill) {
  const Block block = blockAt("LM3");
  giveOrder(block);
  // While R1 moves, the block waits in PLAN_BLOCK. It already counts as running, and neither tasks
  // nor errors come of the wait.
  robot().stationary = false;
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::PLAN_BLOCK);
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING);
  EXPECT_TRUE(tasks().m_task_list.empty());
  EXPECT_TRUE(robot().errorMsgs.empty()) << "a block not yet taken has no location to miss";

  robot().stationary = true;
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
  // The path includes the point R1 stands on, so its three points give two tasks, with the targets
  // 2 and 3.
  EXPECT_EQ(tasks().m_next_path, (Path{1, 2, 3}));
  EXPECT_EQ(targets(), (Path{2, 3}));
  EXPECT_EQ(tasks().m_block.blockId, "b1");
  // errorCodes collects the codes to be withdrawn, while errorMsgs holds the errors raised, so a
  // count of 1 here means the error is taken back.
  EXPECT_EQ(robot().errorCodes.count(52105), 1u) << "a plan clears the path-planning error";
  EXPECT_EQ(logged("[R1][TaskDispatcher|false|2|true|1|2|false|b1]"), 1u);

  // The next pass follows the path: no new tasks.
  tasks().run(block);
  EXPECT_TRUE(tasks().m_task_list.empty());
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
}

// Each cause fails the block in three passes running, and the step stays PLAN_BLOCK so that the
// next pass tries again. The robot's error 52105 is raised every time, while the order's own error
// depends on the cause: a missing position gives none.
TEST_F(TaskDispatcherTest, PlanningFailuresFailTheBlockWithTheirErrors) {
  struct Case {
    const char* what;
    const char* location;
    bool hasPosition;
    uint32_t orderError;
    std::string text;
  };
  const Case cases[] = {
      {"unknown location", "Nowhere", true, 60005, "Nowhere is not bin or label or lm in the map."},
      {"no position", "LM3", false, 0, ""},
      {"no path", "LM23", true, 60009, "Cannot find path to LM23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RobotOrder& order = giveOrder(blockAt(c.location));
    tasks().reset();
    if (!c.hasPosition) robot().topoPositions.clear();
    for (int pass = 0; pass < 3; ++pass) {
      // Cleared so that finding 52105 below proves that this pass raised it.
      robot().errorMsgs.clear();
      tasks().run(order.blocks["b1"]);
      tasks().updateOrderState();
      EXPECT_EQ(tasks().m_order_state, ORDERSTATE::FAILED);
      EXPECT_EQ(tasks().m_step, TaskDispatcher::PLAN_BLOCK) << "tried again next pass";
      EXPECT_EQ(robot().errorMsgs.at(52105), c.text + " path plan fail!!");
    }
    if (c.orderError) {
      ASSERT_EQ(order.errors.count(c.orderError), 1u);
      EXPECT_EQ(order.errors.at(c.orderError).desc, c.text);
      if (c.orderError == 60009) {
        EXPECT_EQ(order.errors.at(60009).times, 1) << "given once";
      }
    } else {
      EXPECT_TRUE(order.errors.empty());
      EXPECT_EQ(logged("[R1][no robot pos!!!]"), 3u);
    }
    // Removing the order lets the next case add "o1" without the errors of this one. The reference
    // `order` must not be used from here on.
    h.dispatcher().m_order_manager.orders.erase("o1");
    placeAt(0, 0, {2, 1, 1.0});
  }
}

// The wait starts with the first pass after planning that sees the error. With 2.0 s to wait, 1900
// ms bring no attempt and 2001 ms bring the first; from then on each pass makes one more until the
// error goes.
TEST_F(TaskDispatcherTest, ABlockedRobotWaitsBlockToAvoidTimeThenTriesAvoidanceEveryPass) {
  ASSERT_TRUE(h.setParam("BlockToAvoidTime", 2.0));
  const Block block = blockAt("LM3");
  giveOrder(block);
  robot().status.set_errors("[{\"52200\":1700000000,\"desc\":\"blocked\",\"times\":1}]");
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH) << "a call that plans never waits";

  // The traffic site has no avoid-obstacle region, so the attempts fail and this line counts them.
  const auto attempts = [&] { return logged("[R1][generate avoid task failed!]"); };
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::WAIT_BLOCKED);
  EXPECT_EQ(tasks().m_blocked_since, h.clock.nowNs());
  h.clock.advanceMs(1900);
  tasks().run(block);
  EXPECT_EQ(attempts(), 0u);
  h.clock.advanceMs(101);
  tasks().run(block);
  EXPECT_EQ(attempts(), 1u);
  tasks().run(block);
  EXPECT_EQ(attempts(), 2u);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::WAIT_BLOCKED);

  robot().status.set_errors("[]");
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
}

TEST_F(TaskDispatcherTest, AfterAnAvoidanceMoveTheBlockIsPlannedAfresh) {
  const Block block = blockAt("LM3");
  giveOrder(block);
  tasks().run(block);
  // The avoidance is staged by setting the step and the executor's state by hand. While the
  // executor is RUNNING, a pass must leave the plan alone.
  tasks().m_step = TaskDispatcher::AVOIDING;
  robot().taskExcutor.m_state = TaskExcutor::RUNNING;
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::AVOIDING);
  EXPECT_EQ(logged("[R1][TaskDispatcher|false|0|false|3|"), 1u) << "nothing re-planned while avoiding";

  // The avoidance move ended between LM2 and LM3.
  placeAt(4.5, 0.3, {2, 3, 0.5});
  robot().taskExcutor.m_state = TaskExcutor::FINISHED;
  tasks().run(block);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
  // LM2 is at x = 3 and LM3 at x = 6, so R1 at x = 4.5 is halfway. The new path begins at LM2, the
  // start of the edge R1 is on, and its one task starts at 0.5, which spares the part already
  // behind R1.
  EXPECT_EQ(tasks().m_next_path, (Path{2, 3}));
  ASSERT_EQ(tasks().m_task_list.size(), 1u);
  EXPECT_NEAR(tasks().m_task_list[0].start_percentage, 0.5, 0.01);
}

// CP31 has LM30 at x = 0 as its sole neighbour. A path that begins with 31 puts the edge towards
// LM30 first: {31, 30, 31} gives the tasks 31-30 and 30-31. A charge from about LM30 needs just
// 30-31. LM2 has two neighbours, so no single approach can be chosen and the plain path is used.
TEST_F(TaskDispatcherTest, DeadEndChargeAndRecognitionPointsAreApproachedFromTheirNeighbour) {
  struct Case {
    const char* what;
    const char* location;
    const char* operation;
    int32_t recognize;
    double x, y;
    TopoPos position;
    Path path;
  };
  const Case cases[] = {
      {"charge, at the neighbour", "CP31", "Charge", -1, 0.05, 30, {32, 30, 1.0}, {30, 31}},
      {"charge, 0.3 m short of the neighbour", "CP31", "Charge", -1, -0.3, 30, {32, 30, 1.0}, {31, 30, 31}},
      {"charge at a point with two neighbours", "LM2", "Charge", -1, 0, 0, {2, 1, 1.0}, {1, 2}},
      {"recognition, at the neighbour", "CP31", "Wait", 1, 0, 30, {32, 30, 1.0}, {31, 30, 31}},
      {"recognition 2", "CP31", "Wait", 2, -0.3, 30, {32, 30, 1.0}, {30, 31}},
      {"recognition at a point with two neighbours", "LM2", "Wait", 1, 0, 0, {2, 1, 1.0}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block block = blockAt(c.location, c.operation);
    block.recognize = c.recognize;
    giveOrder(block);
    tasks().reset();
    placeAt(c.x, c.y, c.position);
    tasks().run(block);
    EXPECT_EQ(tasks().m_next_path, c.path);
    EXPECT_EQ(tasks().m_task_list.size(), c.path.size() - 1);
    h.dispatcher().m_order_manager.orders.erase("o1");
  }
  // The log is kept over all the cases, so each line must come from exactly one of them. The last
  // line belongs to x = 0.05, which is 0.05 m from LM30 and 2.05 - 0.05 = 2 m from CP31.
  EXPECT_EQ(logged("[R1][cp points connect more than 1 point|2|2]"), 1u);
  EXPECT_EQ(logged("[R1][AP connect more than 1 point|2|2]"), 1u);
  EXPECT_EQ(logged("[rePlanCharge][30|31|0.050000|2.000000]"), 1u);
}

TEST_F(TaskDispatcherTest, CheapestPathAndDistanceEstimate) {
  // At LM22 (12.5 m from LM21) and at LM20 (9 m from it).
  robot().topoPositions = {{21, 22, 1.0}, {21, 20, 1.0}};
  Path path{7};
  // Each position is a possible start and the cheaper one wins: 9 m from LM20 against 12.5 m from
  // LM22. The 7 handed in must be gone afterwards.
  EXPECT_NEAR(tasks().planMinPath(path, 21), 9.0, 1e-9);
  EXPECT_EQ(path, (Path{20, 21}));
  EXPECT_EQ(logged("[R1][21|22|1.000000|path|12.500000|-1.000000|2|22|21|]"), 1u);
  EXPECT_DOUBLE_EQ(tasks().planMinPath(path, 23), -1.0) << "LM23 has no road";
  EXPECT_TRUE(path.empty());

  robot().topoPositions = {{21, 22, 1.0}, {20, 21, 0.5}};
  // Halfway along the 9 m edge is 4.5 m from LM20, and this position counts rather than the one at
  // LM22, 21.5 m away.
  EXPECT_NEAR(tasks().getEuclideanDistEstimation(20), 4.5, 0.011) << "the nearest sample to the middle of LM20-LM21";
  // -1 means no estimate: an unknown landmark here, then an edge the map lacks, then no position
  // at all.
  EXPECT_DOUBLE_EQ(tasks().getEuclideanDistEstimation(99), -1.0);
  EXPECT_EQ(logged("[Text][no lm 99]"), 1u);
  robot().topoPositions = {{1, 3, 0.5}};
  EXPECT_DOUBLE_EQ(tasks().getEuclideanDistEstimation(20), -1.0);
  EXPECT_EQ(logged("[Text][no edge 1-3]"), 1u);
  robot().topoPositions.clear();
  EXPECT_DOUBLE_EQ(tasks().getEuclideanDistEstimation(20), -1.0);
}

TEST_F(TaskDispatcherTest, PathForTheMultiAgentPlanner) {
  TaskExcutor& executor = robot().taskExcutor;
  Path fixed{9};
  Path changeable{9};
  tasks().getPath(fixed, changeable);
  EXPECT_TRUE(fixed.empty() && changeable.empty()) << "an executor without tasks has no path";

  struct Case {
    const char* what;
    std::vector<RobotMoveTask> window;
    std::vector<RobotMoveTask> all;
    Path fixed;
    Path changeable;
  };
  // The fixed part comes from the steps already sent, the changeable part from the rest of the
  // executor's list. The sent steps 1-2 and 2-3 give {1, 2, 3}; of the unsent 3-4 and 4-4 just 4
  // remains, as the step on the spot adds nothing. A negative id in the sent part empties both
  // lists, one in the unsent part just the changeable list.
  const Case cases[] = {
      {"sent and unsent", {step(1, 2, "a"), step(2, 3, "b")}, {step(1, 2, "a"), step(2, 3, "b"), step(3, 4, "c"), step(4, 4, "d")},
       {1, 2, 3}, {4}},
      {"a first step on the spot", {step(3, 3, "a"), step(3, 4, "b")}, {step(3, 3, "a"), step(3, 4, "b"), step(4, 10, "c")},
       {4}, {10}},
      {"nothing sent yet", {}, {step(1, 2, "a"), step(2, 3, "b")}, {}, {2, 3}},
      {"a negative id in the sent part", {step(-1, 2, "a")}, {step(-1, 2, "a"), step(2, 3, "b")}, {}, {}},
      {"a negative id in the unsent part", {step(1, 2, "a")}, {step(1, 2, "a"), step(2, -1, "b")}, {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    executor.m_out_list = c.window;
    executor.m_excutor_list = c.all;
    tasks().getPath(fixed, changeable);
    EXPECT_EQ(fixed, c.fixed);
    EXPECT_EQ(changeable, c.changeable);
  }
}

// The abstract path is kept from pass to pass while the path and the scene's
// tables stay; it is the one worked out afresh after every refresh, and a
// path that cannot be worked out is tried (and told) again.
TEST_F(TaskDispatcherTest, TheAbstractPathIsTheFreshOneAfterEveryRefresh) {
  qlm::algorithm::AstarTopology& topology = h.dispatcher().m_topology;
  auto fresh = [&] {
    Path out;
    topology.abstractPath("R1", tasks().m_next_path, out);
    return out;
  };
  auto invalidLines = [&] { return h.log.containing("The landmark is invalid. Id =  99").size(); };
  // The window's last step starts where the path does: no point is passed.
  auto drive = [&](const Path& path) {
    tasks().m_next_path = path;
    robot().taskExcutor.m_out_list = {step(path.front(), path.back())};
    tasks().updatePassedPath();
  };
  // The path given twice in a row covers reuse. The later ones change the start, the end or the
  // row, so a form kept too long would show.
  const Path paths[] = {{1, 2, 3, 4}, {1, 2, 3, 4}, {2, 3, 10}, {1, 2}, {1, 2, 3, 4}, {5, 6, 7, 8}};
  for (const Path& path : paths) {
    drive(path);
    EXPECT_EQ(tasks().m_abs_path, fresh()) << ::testing::PrintToString(path);
  }
  // fresh() is not called between the two counts, so both new lines must come from
  // updatePassedPath.
  const size_t before = invalidLines();
  drive({1, 2, 99, 3});
  drive({1, 2, 99, 3});
  EXPECT_TRUE(tasks().m_abs_path.empty());
  EXPECT_EQ(invalidLines(), before + 2) << "tried in both passes";

  // The scene's tables change (LM3 keeps no side road): the kept form goes.
  drive({1, 2, 3, 4});
  const Path withBranch = tasks().m_abs_path;
  // Writing to the neighbours runs no topology code by itself. The setAngleFactor call, with a
  // changed value, comes after it so that the refreshed tables take in the edit.
  topology.groups[robot().group].landmarks[3].neighbours = {2, 4};
  topology.setAngleFactor(topology.angleFactor + 1.0);
  drive({1, 2, 3, 4});
  EXPECT_EQ(tasks().m_abs_path, fresh());
  // Proves that the edit changes the result; otherwise the check against fresh() could not tell a
  // kept form from a new one.
  EXPECT_NE(tasks().m_abs_path, withBranch);
  tasks().reset();
  EXPECT_TRUE(tasks().m_abs_path.empty());
  drive({1, 2, 3, 4});
  EXPECT_EQ(tasks().m_abs_path, fresh());
}

// The source of the window's last step decides what is passed. For 3-4 the points up to 3 move
// over, and 3 also stays as the head of the next path. The later 4-10 adds 4 without repeating 3.
// A source that is not on the path, or a negative one, changes nothing.
TEST_F(TaskDispatcherTest, DrivenPointsMoveToThePassedPath) {
  TaskExcutor& executor = robot().taskExcutor;
  tasks().m_next_path = {1, 2, 3, 4};
  executor.m_out_list = {step(2, 3), step(3, 4)};
  tasks().updatePassedPath();
  EXPECT_EQ(tasks().m_passed_path, (Path{1, 2, 3}));
  EXPECT_EQ(tasks().m_next_path, (Path{3, 4}));
  EXPECT_EQ(tasks().m_abs_path, (Path{3, 4}));
  executor.m_out_list = {step(4, 10)};
  tasks().updatePassedPath();
  EXPECT_EQ(tasks().m_passed_path, (Path{1, 2, 3, 4}));
  EXPECT_EQ(tasks().m_next_path, (Path{4}));
  for (const RobotMoveTask& last : {step(7, 8), step(-1, 4)}) {
    executor.m_out_list = {last};
    tasks().updatePassedPath();
    EXPECT_EQ(tasks().m_passed_path, (Path{1, 2, 3, 4}));
    EXPECT_EQ(tasks().m_next_path, (Path{4}));
  }
  EXPECT_EQ(logged("[R1][PassedPath|4|1|2|3|4|]"), 2u);
}

TEST_F(TaskDispatcherTest, MultiAgentPathBecomesTasks) {
  RobotOrder& order = giveOrder(blockAt("LM3"));
  const Block block = order.blocks["b1"];
  tasks().mapf(block);
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING);
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
  EXPECT_TRUE(tasks().m_task_list.empty());

  tasks().setPath({1, 2, 3});
  tasks().mapf(block);
  EXPECT_EQ(targets(), (Path{2, 3}));
  EXPECT_TRUE(tasks().m_mapf_path.empty());

  // No road joins LM2 and LM4, so both passes fail and log the pair, while the order keeps a
  // single error with times 1.
  for (int pass = 0; pass < 2; ++pass) {
    tasks().setPath({1, 2, 4});
    tasks().mapf(block);
    EXPECT_EQ(tasks().m_order_state, ORDERSTATE::FAILED);
  }
  EXPECT_EQ(order.errors.at(60010).desc, "multi-agent path is invalid");
  EXPECT_EQ(order.errors.at(60010).times, 1);
  EXPECT_EQ(logged("[Text][(2, 4) path is not in the map]"), 2u);
}

TEST_F(TaskDispatcherTest, ResetForgetsTheBlockButKeepsStepAndTasks) {
  const Block block = blockAt("LM3");
  giveOrder(block);
  tasks().run(block);
  // Filled by hand so that reset() has something to clear. errorCodes is emptied as well, so that
  // 60005 can come only from the reset.
  tasks().m_passed_path = {5, 1};
  tasks().m_mapf_path = {1, 2};
  tasks().m_order_state = ORDERSTATE::FAILED;
  robot().errorCodes.clear();
  tasks().reset();
  EXPECT_TRUE(tasks().m_next_path.empty() && tasks().m_abs_path.empty() && tasks().m_passed_path.empty() &&
              tasks().m_mapf_path.empty());
  EXPECT_TRUE(tasks().m_new_block);
  EXPECT_EQ(tasks().m_order_state, ORDERSTATE::RUNNING);
  EXPECT_EQ(tasks().m_block.blockId, "");
  EXPECT_EQ(tasks().m_step, TaskDispatcher::FOLLOW_PATH);
  EXPECT_EQ(tasks().m_task_list.size(), 2u);
  EXPECT_EQ(robot().errorCodes.count(60005), 1u) << "the block's location error goes with it";
}

}  // namespace
}  // namespace dispatcher_test
