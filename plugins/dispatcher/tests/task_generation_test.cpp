// Move tasks made from a planned path: one per edge with the edge's names,
// length and section numbers, the block's operation on the last, the stop
// points at sharp turns and map switches, the first task's start fraction,
// and the single task of a self-position block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planning/numeric.h"
#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;
using Path = std::vector<int32_t>;

class TaskGenerationTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    placeAt(0, 0, {2, 1, 1.0});
  }

  // R1's current block is `block`, also the task dispatcher's.
  void drive(const Block& block) {
    giveOrder(block);
    tasks().m_block = block;
  }

  static json sections(int current, int total) { return {{"dispatcherArgs", {{"curSection", current}, {"totalSection", total}}}}; }

  const std::vector<RobotMoveTask>& made() { return tasks().m_task_list; }
};

TEST_F(TaskGenerationTest, OneTaskPerEdgeWithTheBlocksOperationOnTheLast) {
  Block block = blockAt("LM3", "JackLoad");
  block.operationArgs = {{"height", 1}};
  block.scriptArgs = {{"speed", 2}};
  block.recognize = 1;
  block.goodsId = "g1";
  drive(block);
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  ASSERT_EQ(made().size(), 2u);
  const RobotMoveTask& first = made()[0];
  EXPECT_EQ(std::make_tuple(first.source_id, first.id, first.source_point_id, first.target_point_id, first.operation),
            std::make_tuple(std::string("LM1"), std::string("LM2"), 1, 2, std::string("Wait")));
  EXPECT_EQ(first.operation_args, sections(0, 2));
  EXPECT_NEAR(first.remaining_length, 3.0, 1e-9);
  EXPECT_EQ(first.recognize, -1);
  const RobotMoveTask& last = made()[1];
  EXPECT_EQ(std::make_tuple(last.source_id, last.id, last.operation, last.recognize, last.goodsId),
            std::make_tuple(std::string("LM2"), std::string("LM3"), std::string("JackLoad"), 1, std::string("g1")));
  EXPECT_EQ(last.operation_args, json({{"height", 1}, {"dispatcherArgs", {{"curSection", 1}, {"totalSection", 2}}}}));
  EXPECT_EQ(last.script_args, block.scriptArgs);
  EXPECT_EQ(last.bin_location, "") << "LM3 is a plain point";
  EXPECT_DOUBLE_EQ(last.reach_angle, -1.0);
  for (const RobotMoveTask& t : made()) EXPECT_TRUE(t.task_id.empty()) << "the executor gives the ids";

  // Two edges already passed: the sections count them.
  tasks().m_passed_path = {5, 1, 1};
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_EQ(made()[0].operation_args, sections(2, 4));
  EXPECT_EQ(made()[1].operation_args["dispatcherArgs"], sections(3, 4)["dispatcherArgs"]);

  // Without sections for older robots, and while the planner has not handed
  // over the path to the block's point.
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", true));
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_TRUE(made()[0].operation_args.is_null());
  EXPECT_EQ(made()[1].operation_args, block.operationArgs);
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", false));
  robot().mapfUnfinished = true;
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_TRUE(made()[1].operation_args.is_null());
  EXPECT_EQ(made()[1].operation, "Wait");
  EXPECT_DOUBLE_EQ(made()[1].reach_angle, -1.0);
}

TEST_F(TaskGenerationTest, PathsEndingElsewhereOrAtABin) {
  Block block = blockAt("LM3", "JackLoad");
  drive(block);
  ASSERT_TRUE(tasks().initTask({1, 2}));
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].operation, "Wait");
  EXPECT_DOUBLE_EQ(made()[0].reach_angle, qlm::algorithm::PI);
  EXPECT_EQ(made()[0].operation_args, sections(0, 1));

  h.dispatcher().m_order_manager.orders.erase("o1");
  block.location = "Bin-3";
  block.binTask = "Load";
  drive(block);
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_EQ(made()[1].bin_location, "Bin-3");
  EXPECT_EQ(made()[1].id, "LM3");
  EXPECT_EQ(made()[1].binTask, "Load");

  ASSERT_TRUE(tasks().initTask({3}));
  EXPECT_TRUE(made().empty()) << "standing on the block's point";
}

TEST_F(TaskGenerationTest, StopsAtSharpTurnsAndBeforeMapSwitchPoints) {
  drive(blockAt("LM3"));
  // From LM3 the road to LM4 turns 12 degrees, to LM10 8 degrees, to SM11
  // -8 degrees; TurnAngle is 10.
  struct Case {
    Path path;
    std::vector<int32_t> stops;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {0, 1, 0}},
      {{1, 2, 3, 10}, {0, 0, 0}},
      {{1, 2, 3, 11}, {1, 1, 0}},
      {{2, 3, 11}, {1, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tasks().initTask(c.path));
    std::vector<int32_t> stops;
    for (const RobotMoveTask& t : made()) stops.push_back(t.stop_at_end);
    EXPECT_EQ(stops, c.stops) << ::testing::PrintToString(c.path);
  }
  ASSERT_TRUE(h.setParam("TurnAngle", 13.0));
  ASSERT_TRUE(tasks().initTask({1, 2, 3, 4}));
  EXPECT_EQ(made()[1].stop_at_end, 0);
}

TEST_F(TaskGenerationTest, TheFirstTaskStartsWhereTheRobotIsOnlyWhenTheExecutorIsEmpty) {
  drive(blockAt("LM3"));
  placeAt(1.5, 0.1, {1, 2, 0.5});
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_NEAR(made()[0].start_percentage, 0.5, 0.004);
  EXPECT_DOUBLE_EQ(made()[1].start_percentage, 0.0);
  robot().taskExcutor.m_excutor_list = {RobotMoveTask()};
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_DOUBLE_EQ(made()[0].start_percentage, 0.0);
}

TEST_F(TaskGenerationTest, UnknownPointsAndEdgesStopTheTasks) {
  drive(blockAt("LM3"));
  EXPECT_FALSE(tasks().initTask({1, 99}));
  EXPECT_TRUE(made().empty());
  EXPECT_EQ(h.log.containing("[Text][99 is not in landmarks]").size(), 1u);
  EXPECT_FALSE(tasks().initTask({1, 2, 4}));
  EXPECT_EQ(made().size(), 1u) << "the tasks made before stay";
  EXPECT_EQ(h.log.containing("[Text][(2, 4) path is not in the map]").size(), 1u);
}

TEST_F(TaskGenerationTest, SelfPositionBlockIsOneTaskWhereTheRobotStands) {
  Block block = blockAt("LM3", "JackUnload");
  block.binTask = "Unload";
  block.operationArgs = json::array({1});
  drive(block);
  robot().blockDispatcher.selfPosition = true;
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", true));

  robot().topoPositions.clear();
  std::string msg;
  ASSERT_TRUE(tasks().planPath(msg, block));
  ASSERT_EQ(made().size(), 1u);
  const RobotMoveTask& task = made()[0];
  EXPECT_EQ(std::make_tuple(task.id, task.source_id, task.source_point_id, task.target_point_id),
            std::make_tuple(std::string("SELF_POSITION"), std::string("SELF_POSITION"), -1, -1));
  EXPECT_DOUBLE_EQ(task.start_percentage, 0.0);
  EXPECT_DOUBLE_EQ(task.percentage, 1.0);
  EXPECT_EQ(std::make_tuple(task.operation, task.binTask), std::make_tuple(std::string("JackUnload"), std::string("Unload")));
  EXPECT_EQ(task.operation_args, json({{"dispatcherArgs", {{"orgLoc", "LM3"}}}}));
  EXPECT_EQ(h.log.containing("[R1][SELF_POSITION|SELF_POSITION|JackUnload|Unload]").size(), 1u);

  robot().topoPositions = {{1, 2, 0.4}};
  tasks().initSelfPositionTask("LM3");
  EXPECT_EQ(std::make_tuple(made()[0].source_point_id, made()[0].target_point_id), std::make_tuple(1, 2));
  EXPECT_DOUBLE_EQ(made()[0].start_percentage, 0.4);
  EXPECT_DOUBLE_EQ(made()[0].percentage, 0.4);
}

}  // namespace
}  // namespace dispatcher_test
