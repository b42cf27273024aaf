// Move tasks made from a planned path: one per edge with the edge's names,
// length and section numbers, the block's operation on the last, the stop
// points at sharp turns and map switches, the first task's start fraction,
// and the single task of a self-position block.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "planning/numeric.h"
#include "support/traffic_site.h"
#include "traffic/dispatch_site.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;
using Path = std::vector<int32_t>;

// Puts the robot at the start of the road, hands it a block and calls the task maker directly, so
// the tests read the task list without any executor or planner pass in between.
class TaskGenerationTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    // Both descriptions name the same place: the coordinates are those of point 1, and fraction
    // 1.0 of edge 2-1 is its end, again point 1.
    placeAt(0, 0, {2, 1, 1.0});
  }

  // R1's current block is `block`, also the task dispatcher's.
  void drive(const Block& block) {
    giveOrder(block);
    // The end of a path is matched against the robot's current block, while the operation and its
    // arguments are copied from m_block. Both must hold the same block, or a task would mix two of
    // them.
    tasks().m_block = block;
  }

  // These are the complete arguments of a waiting task. A last task may also carry the block's own
  // keys, so there only the dispatcherArgs member is compared with this.
  static json sections(int current, int total) { return {{"dispatcherArgs", {{"curSection", current}, {"totalSection", total}}}}; }

  // Hands out the dispatcher's live list, not a copy. The next initTask refills it, so a reference
  // to one of its tasks must not be used after that call.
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
  EXPECT_EQ(first.operationArgs(), sections(0, 2));
  EXPECT_NEAR(first.remaining_length, 3.0, 1e-9);
  // Recognition belongs to the block's operation, so a task before the last keeps the default of
  // -1 although the block asks for 1.
  EXPECT_EQ(first.recognize, -1);
  const RobotMoveTask& last = made()[1];
  EXPECT_EQ(std::make_tuple(last.source_id, last.id, last.operation, last.recognize, last.goodsId),
            std::make_tuple(std::string("LM2"), std::string("LM3"), std::string("JackLoad"), 1, std::string("g1")));
  // The sections are added beside the block's own arguments: height stays, and dispatcherArgs
  // joins it.
  EXPECT_EQ(last.operationArgs(), json({{"height", 1}, {"dispatcherArgs", {{"curSection", 1}, {"totalSection", 2}}}}));
  EXPECT_EQ(last.script_args, block.scriptArgs);
  EXPECT_EQ(last.bin_location, "") << "LM3 is a plain point";
  EXPECT_DOUBLE_EQ(last.reach_angle, -1.0);
  for (const RobotMoveTask& t : made()) EXPECT_TRUE(t.task_id.empty()) << "the executor gives the ids";

  // Two edges already passed: the sections count them.
  tasks().m_passed_path = {5, 1, 1};
  // The passed path holds points, so three of them mean two edges. The first new section is 0 + 2
  // = 2 and the total is 2 + 2 = 4.
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_EQ(made()[0].operationArgs(), sections(2, 4));
  EXPECT_EQ(made()[1].operationArgs()["dispatcherArgs"], sections(3, 4)["dispatcherArgs"]);

  // Without sections for older robots, and while the planner has not handed
  // over the path to the block's point.
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", true));
  // With the option on, dispatcherArgs is left out entirely: the waiting task has null arguments
  // rather than an empty object, and the last task has exactly those of the block.
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_TRUE(made()[0].operationArgs().is_null());
  EXPECT_EQ(made()[1].operationArgs(), block.operationArgs);
  // Switched back so that the missing sections below come from mapfUnfinished alone.
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", false));
  robot().mapfUnfinished = true;
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_TRUE(made()[1].operationArgs().is_null());
  EXPECT_EQ(made()[1].operation, "Wait");
  // The path does end at the block's point, so the task gets neither the operation, which waits
  // for the finished plan, nor the angle that marks a path ending elsewhere.
  EXPECT_DOUBLE_EQ(made()[1].reach_angle, -1.0);
}

TEST_F(TaskGenerationTest, PathsEndingElsewhereOrAtABin) {
  Block block = blockAt("LM3", "JackLoad");
  drive(block);
  ASSERT_TRUE(tasks().initTask({1, 2}));
  ASSERT_EQ(made().size(), 1u);
  EXPECT_EQ(made()[0].operation, "Wait");
  // A path that stops short of the block's point gives its last task a reach angle of PI in place
  // of the default -1.
  EXPECT_DOUBLE_EQ(made()[0].reach_angle, qlm::algorithm::PI);
  EXPECT_EQ(made()[0].operationArgs(), sections(0, 1));

  // The earlier order is removed first, so that the robot's current block becomes the changed one
  // given by drive.
  h.dispatcher().m_order_manager.orders.erase("o1");
  block.location = "Bin-3";
  block.binTask = "Load";
  drive(block);
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  // The bin resolves to point 3, so the path's end still counts as the block's point. The task
  // keeps the point's name as its id and carries the bin separately.
  EXPECT_EQ(made()[1].bin_location, "Bin-3");
  EXPECT_EQ(made()[1].id, "LM3");
  EXPECT_EQ(made()[1].binTask, "Load");

  // One point has no edge. That is a success with nothing to do, and the two tasks of the call
  // before must be gone.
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
  // A stop is set on the task that ends where the turn begins: 12 degrees at LM3 exceeds 10 and
  // stops task 1, while 8 does not, whatever its sign. In the third row SM11 switches the map, so
  // the task ending at LM3 stops and so does the one before it. The fourth row has no earlier task
  // to mark.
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
  // The limit is read on each call: with 13 the same turn of 12 degrees no longer stops the robot.
  ASSERT_TRUE(h.setParam("TurnAngle", 13.0));
  ASSERT_TRUE(tasks().initTask({1, 2, 3, 4}));
  EXPECT_EQ(made()[1].stop_at_end, 0);
}

TEST_F(TaskGenerationTest, TheFirstTaskStartsWhereTheRobotIsOnlyWhenTheExecutorIsEmpty) {
  drive(blockAt("LM3"));
  placeAt(1.5, 0.1, {1, 2, 0.5});
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  // The fraction is that of the curve's nearest sample, not an exact projection, so it is compared
  // with a tolerance. Being 0.1 beside the line hardly matters: 1.5 of 3.0 is half.
  EXPECT_NEAR(made()[0].start_percentage, 0.5, 0.004);
  EXPECT_DOUBLE_EQ(made()[1].start_percentage, 0.0);
  // One queued task is enough to turn the start fraction off, although the robot has not moved.
  robot().taskExcutor.m_excutor_list = {RobotMoveTask()};
  ASSERT_TRUE(tasks().initTask({1, 2, 3}));
  EXPECT_DOUBLE_EQ(made()[0].start_percentage, 0.0);
}

TEST_F(TaskGenerationTest, UnknownPointsAndEdgesStopTheTasks) {
  drive(blockAt("LM3"));
  // The name of 99 is looked up before the task is added, so nothing is left in the list.
  EXPECT_FALSE(tasks().initTask({1, 99}));
  EXPECT_TRUE(made().empty());
  EXPECT_EQ(h.log.containing("[Text][99 is not in landmarks]").size(), 1u);
  EXPECT_FALSE(tasks().initTask({1, 2, 4}));
  // Edge 1-2 exists and its task was added before 2-4 failed. A false result can therefore come
  // with a partial list, which must not be taken for the whole path.
  EXPECT_EQ(made().size(), 1u) << "the tasks made before stay";
  EXPECT_EQ(h.log.containing("[Text][(2, 4) path is not in the map]").size(), 1u);
}

TEST_F(TaskGenerationTest, SelfPositionBlockIsOneTaskWhereTheRobotStands) {
  Block block = blockAt("LM3", "JackUnload");
  block.binTask = "Unload";
  // An array cannot take a named member, so it is replaced by an object and its content does not
  // reach the task.
  block.operationArgs = json::array({1});
  drive(block);
  robot().blockDispatcher.selfPosition = true;
  // This option removes the section numbers of ordinary tasks, but orgLoc must still be written
  // for a self-position task.
  ASSERT_TRUE(h.setParam("CompatibleOldQLM", true));

  // Without a position on the map there is no edge to name: both point ids become -1 and the
  // fractions run from 0 to 1.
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
  EXPECT_EQ(task.operationArgs(), json({{"dispatcherArgs", {{"orgLoc", "LM3"}}}}));
  EXPECT_EQ(h.log.containing("[R1][SELF_POSITION|SELF_POSITION|JackUnload|Unload]").size(), 1u);

  // With a known position the task takes over that edge, and both fractions are 0.4, so it starts
  // and ends at the same spot.
  robot().topoPositions = {{1, 2, 0.4}};
  tasks().initSelfPositionTask("LM3");
  EXPECT_EQ(std::make_tuple(made()[0].source_point_id, made()[0].target_point_id), std::make_tuple(1, 2));
  EXPECT_DOUBLE_EQ(made()[0].start_percentage, 0.4);
  EXPECT_DOUBLE_EQ(made()[0].percentage, 0.4);
}

// The tasks of `path` as initTask made them when every call built each task
// afresh and looked up each curve once per use: the reference the refilled
// list is held to.
bool referenceTasks(const Robot& robot, const TaskDispatcher& tasks, const Path& path,
                    std::vector<RobotMoveTask>& out) {
  out.clear();
  const int32_t blockPoint = robot.getCurBlockLocationId();
  const size_t n = path.size();
  if (n < 2) return true;
  const DispatchSite* owner = robot.dispatcher;
  // Sections need both conditions: the option off and the plan finished. A robot without a
  // dispatcher counts as having the option off.
  const bool sections = !(owner && owner->CompatibleOldQLM.get()) && !robot.mapfUnfinished;
  // Tested for empty first, because subtracting one from an unsigned size of zero would wrap
  // around. Empty and a single point both mean no passed edge.
  const int64_t passed = tasks.m_passed_path.empty() ? 0 : static_cast<int64_t>(tasks.m_passed_path.size()) - 1;
  const int64_t edges = static_cast<int64_t>(n) - 1;
  // The line from a Bezier curve's last control point to its end gives the direction of arrival,
  // and the line from its start to its first control point that of departure.
  auto heading = [](const qlm::algorithm::Point& from, const qlm::algorithm::Point& to) {
    return std::atan2(to.y - from.y, to.x - from.x);
  };
  const Block& block = tasks.m_block;
  for (size_t i = 1; i < n; ++i) {
    RobotMoveTask task;
    task.source_point_id = path[i - 1];
    task.target_point_id = path[i];
    if (!robot.getLandmarkName(path[i - 1], task.source_id) || !robot.getLandmarkName(path[i], task.id)) return false;
    task.operation = "Wait";
    if (i == n - 1) {
      // The last task has three outcomes: the block's operation at its point, a plain wait at that
      // point while the plan is unfinished, and a wait with reach angle PI elsewhere, finished or
      // not.
      if (path[i] == blockPoint && !robot.mapfUnfinished) {
        task.operation = block.operation;
        task.script_name = block.scriptName;
        task.script_args = block.scriptArgs;
        task.editOperationArgs() = block.operationArgs;
        task.recognize = block.recognize;
        task.binTask = block.binTask;
        task.goodsId = block.goodsId;
        int32_t binPoint = -1;
        if (robot.getIdByBin(block.location, binPoint)) task.bin_location = block.location;
      } else if (path[i] != blockPoint) {
        task.reach_angle = qlm::algorithm::PI;
      }
    }
    if (sections) {
      // Runs after the block's arguments are copied in. Null or an array becomes an object, and
      // dispatcherArgs brought by the block is overwritten; with sections off, all of these pass
      // through unchanged.
      if (!task.operationArgs().is_object()) task.editOperationArgs() = json::object();
      task.editOperationArgs()["dispatcherArgs"] = {{"curSection", static_cast<int64_t>(i) - 1 + passed},
                                               {"totalSection", edges + passed}};
    }
    const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(path[i - 1], path[i]);
    if (!curve) return false;
    task.remaining_length = curve->getTotalLength();
    const double endHeading = heading(curve->control2, curve->end);
    if (i == 1 && !robot.taskExcutor.hasTasks()) {
      const double total = curve->getTotalLength();
      const int index = curve->getNearestIndex({robot.x, robot.y});
      // A curve of almost no length or an index outside the samples gives 0, which avoids a
      // division by zero and a read past the end.
      task.start_percentage = total <= 0.000001 || index < 0 || static_cast<size_t>(index) >= curve->lengths.size()
                                  ? 0.0
                                  : curve->lengths[static_cast<size_t>(index)] / total;
    }
    if (i + 1 < n) {
      // A missing next edge decides no stop here. This task is still added, and the next round
      // returns false.
      if (const qlm::algorithm::CubicBezier* nextCurve = robot.edgeCurve(path[i], path[i + 1])) {
        const double startHeading = heading(nextCurve->start, nextCurve->control1);
        // The difference is normalised before its size is taken: headings of 170 and -170 degrees
        // are 20 apart, not 340.
        const double turn =
            std::abs(qlm::algorithm::rad2deg(qlm::algorithm::normalizeAngle(startHeading - endHeading)));
        // The turn is tested first. When a sharp turn also leads to a map switch point, only this
        // task stops and the one before it is left alone.
        if (owner && turn > owner->TurnAngle.get()) {
          task.stop_at_end = 1;
        } else if (robot.getLandmark(path[i + 1], false).switchMap) {
          task.stop_at_end = 1;
          // The current task is added only at the end of the round, so the last entry here is
          // still the previous one.
          if (!out.empty()) out.back().stop_at_end = 1;
        }
      }
    }
    out.push_back(std::move(task));
  }
  return true;
}

// Puts the task into one text, so a mismatch shows both tasks in full. Dumped JSON does not tell
// signed from unsigned numbers, which is why the arguments are also compared by type.
std::string describe(const RobotMoveTask& t) {
  return ::testing::PrintToString(std::make_tuple(t.id, t.source_id, t.source_point_id, t.target_point_id, t.operation,
                                                  t.script_name, t.bin_location, t.binTask, t.goodsId)) +
         t.script_args.dump() + t.operationArgs().dump() +
         ::testing::PrintToString(std::make_tuple(t.start_percentage, t.percentage, t.remaining_length, t.reach_angle,
                                                  t.task_id, t.stop_at_end, t.recognize, t.switch_map));
}

// Routes of every kind (blocks with and without operation arguments, at a
// bin, sections on and off, passed edges, unknown points and edges, map
// switches, sharp turns) made one after the other by the same dispatcher,
// the lists left in place or recycled as at the end of a pass: each list is
// the one built afresh, member for member, its JSON identical in types.
TEST_F(TaskGenerationTest, RefilledTasksEqualFreshOnes) {
  // Each row starts with a point, followed by the points a walk may take from it: from 3 it goes
  // on to 2, 4, 10 or 11.
  const std::vector<std::vector<int32_t>> roads = {
      {1, 2},  {2, 1, 3}, {3, 2, 4, 10, 11}, {4, 3}, {10, 3}, {11, 3, 12}, {12, 11}, {5, 6}, {6, 5, 7, 9},
      {7, 6, 8}, {8, 7, 9}, {9, 6, 8}, {20, 21}, {21, 20, 22}, {22, 21}, {32, 30}, {30, 32, 31}, {31, 30},
      {40, 41}, {41, 40}};
  auto neighbours = [&](int32_t id) -> const std::vector<int32_t>* {
    for (const auto& r : roads) {
      if (r.front() == id) return &r;
    }
    return nullptr;
  };
  std::vector<Block> blocks;
  blocks.push_back(blockAt("LM3", "JackLoad"));
  blocks.back().operationArgs = {{"height", 1}};
  blocks.back().scriptArgs = {{"speed", 2}};
  blocks.back().recognize = 1;
  blocks.back().goodsId = "g1";
  blocks.push_back(blockAt("Bin-3", "JackUnload"));
  blocks.back().binTask = "Unload";
  blocks.push_back(blockAt("LM8"));
  blocks.push_back(blockAt("LM22", "Script"));
  // The block brings its own section numbers, one of them unsigned. Sections must replace both
  // value and type, and without sections the unsigned 9 must come through as it is.
  blocks.back().operationArgs = {{"dispatcherArgs", {{"curSection", 7}, {"totalSection", 9u}}}};
  blocks.back().scriptName = "a.py";
  blocks.push_back(blockAt("LM41", "Charge"));
  blocks.back().operationArgs = json::array({1, 2});

  // The fixed seed repeats the same routes on each run. Plain remainders are used because the
  // results of the standard distributions may differ between libraries.
  std::mt19937 random(20261216);
  auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
  std::vector<RobotMoveTask> expected;
  size_t compared = 0;
  for (int round = 0; round < 600; ++round) {
    // The block changes every 40 rounds: 600 rounds give 15 changes, so each of the five blocks
    // comes up three times, after a different one has filled the list.
    if (round % 40 == 0) {
      h.dispatcher().m_order_manager.orders.erase("o1");
      drive(blocks[static_cast<size_t>(round / 40) % blocks.size()]);
    }
    ASSERT_TRUE(h.setParam("CompatibleOldQLM", chance(15)));
    robot().mapfUnfinished = chance(15);
    // Only the number of points matters here: 0 to 3 of them stand for 0, 0, 1 or 2 passed edges.
    tasks().m_passed_path.assign(random() % 4, 1);
    robot().taskExcutor.m_excutor_list.assign(chance(50) ? 1 : 0, RobotMoveTask());
    Path path{static_cast<int32_t>(roads[random() % roads.size()].front())};
    const size_t length = random() % 8;
    while (path.size() < length) {
      const std::vector<int32_t>* next = neighbours(path.back());
      // After an unknown point there is no row to follow, so the walk jumps. It also jumps now and
      // then from a known one, which yields edges that are not in the map.
      if (!next || next->size() < 2 || chance(5)) {
        path.push_back(chance(50) ? 99 : roads[random() % roads.size()].front());
      } else {
        path.push_back((*next)[1 + random() % (next->size() - 1)]);
      }
    }
    // A random walk seldom ends at the block's point, so some paths are bent to it to reach the
    // branch that copies the operation.
    if (chance(10) && !path.empty()) path.back() = robot().getCurBlockLocationId();
    // The reference is built from the same state just before the call. Failed paths are compared
    // too, since the tasks left behind must also agree.
    const bool expectedOk = referenceTasks(robot(), tasks(), path, expected);
    ASSERT_EQ(tasks().initTask(path), expectedOk) << ::testing::PrintToString(path);
    ASSERT_EQ(made().size(), expected.size()) << ::testing::PrintToString(path);
    for (size_t i = 0; i < expected.size(); ++i) {
      const RobotMoveTask& got = made()[i];
      EXPECT_TRUE(identicalJson(got.operationArgs(), expected[i].operationArgs()) &&
                  identicalJson(got.script_args, expected[i].script_args))
          << ::testing::PrintToString(path) << " task " << i;
      ASSERT_EQ(describe(got), describe(expected[i])) << ::testing::PrintToString(path) << " task " << i;
      ++compared;
    }
    // The next round thus refills a recycled list, one left as it was or an empty one. A member
    // not reset would show as a value from an earlier route or block.
    if (chance(60)) tasks().recycleTasks();
    if (chance(3)) tasks().m_task_list.clear();
  }
  // Guards against a run that passes because nearly all paths failed and left nothing to compare.
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace dispatcher_test
