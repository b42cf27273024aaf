// Operations at the end of a task: bin tasks, jack and fork moves, waits,
// the container-robot script, pausing at operations, unusable operations
// and what a cancel leaves behind.
#include <map>
#include <string>
#include <vector>

#include "support/sim_robot_fixture.h"

namespace sim_test {
namespace {

TEST_F(SimRobotTest, BinLoadDrivesToTheBinStationAndRaisesTheJack) {
  auto robot = makeRobot("LM2");
  // A reference to the live updater, so the later checks read the state after each cycle without
  // fetching it again.
  const RobotUpdater& u = robot->updater();
  sendTasks(*robot, json::array({json{{"binTask", "Load"},
                                      {"id", "A-01"},
                                      {"percentage", 1.0},
                                      {"source_id", "LM2"},
                                      {"task_id", "bin"}}}));
  // The jack starts at 0.4, so this stops in the first cycle that raised it. The position checked
  // right after shows that the robot was already at the bin station when lifting began.
  ASSERT_GT(runUntil(*robot, [&] { return u.m_jack_height > 0.4; }), 0);
  EXPECT_EQ(u.m_localization.x(), 10.0);  // AP12 serves A-01
  EXPECT_EQ(u.m_localization.y(), 18.0);

  // The jack rises by 0.1 per cycle. The loop starts at 0.5 and sees 0.6, 0.7 and 0.7 again: the
  // last cycle lifts nothing and only finishes the task. The checks stand before runCycle, so they
  // prove that the task was still running and no goods were reported even at full height.
  std::vector<double> heights{u.m_jack_height};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(taskStatus(*robot, "bin"), 2);
    EXPECT_EQ(u.m_goods_region.point_size(), 0);
    robot->runCycle();
    heights.push_back(u.m_jack_height);
  }
  EXPECT_EQ(heights, (std::vector<double>{0.5, 0.6, 0.7, 0.7}));
  EXPECT_EQ(taskStatus(*robot, "bin"), 4);
  // The goods appear with the end of the task and not with the first lift, which the loop above
  // has checked to be empty in each of its passes.
  ASSERT_EQ(u.m_goods_region.point_size(), 1);
  EXPECT_EQ(u.m_goods_region.point(0).x(), 0.0);
  EXPECT_EQ(u.m_goods_region.name(), "sim");
}

TEST_F(SimRobotTest, BinItemIsMergedOverTheBinTaskTemplate) {
  // finalTask is the complete logged JSON of the merged task with its keys in alphabetical order,
  // so an extra or missing key fails the match. The jack height shows whether an operation from
  // the template was carried out: it stays at 0.4 where the merge leaves no operation, and also
  // after JackUnload.
  const struct {
    const char* what;
    json item;
    double x, y, jack;
    const char* finalTask;
  } cases[] = {
      {"null key removes the template's key",
       {{"binTask", "Load"}, {"id", "A-01"}, {"operation", nullptr}, {"source_id", "LM2"}, {"task_id", "bin"}},
       10.0, 18.0, 0.4, R"([FinalTaskJSON][{"binTask":"Load","id":"AP12","source_id":"LM2","task_id":"bin"}])"},
      {"second task name of the template",
       {{"binTask", "Unload"}, {"id", "A-01"}, {"source_id", "LM2"}, {"task_id", "bin"}}, 10.0, 18.0, 0.4,
       R"([FinalTaskJSON][{"binTask":"Unload","id":"AP12","operation":"JackUnload",)"
       R"("source_id":"LM2","task_id":"bin"}])"},
      {"unmapped bin id stays the id",
       {{"binTask", "Load"}, {"id", "LM3"}, {"source_id", "LM2"}, {"task_id", "bin"}}, 16.0, 12.0, 0.4,
       R"([FinalTaskJSON][{"binTask":"Load","id":"LM3","source_id":"LM2","task_id":"bin"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    auto robot = makeRobot("LM2");
    sendTasks(*robot, json::array({c.item}));
    ASSERT_GT(cyclesToFinish(*robot, "bin"), 0);
    // Exactly one line is expected, so the merged task may not be logged again in later cycles.
    // The log is cleared for each case to keep this count its own.
    EXPECT_EQ(log.containing(c.finalTask).size(), 1u) << log.text();
    EXPECT_EQ(robot->updater().m_localization.x(), c.x);
    EXPECT_EQ(robot->updater().m_localization.y(), c.y);
    EXPECT_EQ(robot->updater().m_jack_height, c.jack);
  }
}

TEST_F(SimRobotTest, WaitLastsItsTimeInUpdates) {
  // The counts include the cycles around the wait itself. From 100 ms to 1000 ms they grow from 3
  // to 12, nine cycles for the extra 900 ms, while 10 ms is over within the first cycle. Charge
  // and an empty operation wait just as long as Wait.
  const struct {
    const char* operation;
    int waitMs;
    int cycles;
  } cases[] = {{"Wait", 1000, 12}, {"Wait", 10, 1}, {"Wait", 100, 3}, {"Charge", 1000, 12}, {"", 1000, 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.waitMs));
    auto robot = makeRobot("LM1");
    // The waiting time belongs to the robot and not to the task, so it is set before the task is
    // sent.
    robot->updater().m_wait_time_ms = c.waitMs;
    sendTasks(*robot, json::array({selfTask("w", {{"operation", c.operation}})}));
    const int cycles = runUntil(
        *robot,
        [&] {
          const int s = taskStatus(*robot, "w");
          if (s != 4) {
            EXPECT_EQ(s, 2);  // reported running while it waits, though it does not move
          }
          return s == 4;
        },
        100);
    EXPECT_EQ(cycles, c.cycles);
    // A flag left set would make the robot look as if it still waited after the task had ended.
    EXPECT_FALSE(robot->updater().m_waiting);
  }
}

TEST_F(SimRobotTest, JackAndForkMoveToTheirTargets) {
  // The robot starts with the jack at 0.4 and the fork at 0.1, so each case also shows that the
  // other device stays where it was. Raising the jack to 0.7 takes three steps of 0.1 and a
  // finishing cycle, four in all; lowering it to 0.2 is done in one. The fork's end height may be
  // a number or the text "high", which ends at 1.0.
  const struct {
    json operation;
    int cycles;  // 0: not checked (the count depends on rounding)
    double jack, fork;
  } cases[] = {
      {{{"operation", "JackLoad"}}, 4, 0.7, 0.1},
      {{{"operation", "JackLoad"}, {"target_height", 0.2}}, 1, 0.2, 0.1},
      {{{"operation", "JackUnload"}}, 1, 0.4, 0.1},
      {{{"operation", "ForkLoad"}, {"end_height", "high"}}, 0, 0.4, 1.0},
      {{{"operation", "ForkLoad"}, {"end_height", 0.3}}, 0, 0.4, 0.3},
      {{{"operation", "ForkUnload"}}, 1, 0.4, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation.dump());
    auto robot = makeRobot("LM1");
    sendTasks(*robot, json::array({selfTask("op", c.operation)}));
    const int cycles = cyclesToFinish(*robot, "op", 100);
    ASSERT_GT(cycles, 0);
    if (c.cycles) {
      EXPECT_EQ(cycles, c.cycles);
    }
    // These heights can be sums of small steps, so they are compared with the tolerance of a few
    // rounding units and not bit by bit.
    EXPECT_DOUBLE_EQ(robot->updater().m_jack_height, c.jack);
    EXPECT_DOUBLE_EQ(robot->updater().m_fork_height, c.fork);
  }
}

// Puts the arguments in unchanged, whatever their JSON type. The test of unusable operations
// relies on this when it passes an array where an object is expected.
json script(const json& args) {
  return {{"operation", "Script"}, {"script_name", "ctuNoBlock.py"}, {"script_args", args}};
}

TEST_F(SimRobotTest, ContainerScriptMovesGoodsAfterTheLiftAndItsSettleTime) {
  using Goods = std::map<std::string, std::string>;  // container -> goods id; "" empty
  // A load, unload or change that is carried out takes 10 cycles even when the lift need not move,
  // and 12 when it travels to 25000. One that finds no container, or is not told which, ends in
  // the first cycle and changes no goods. Before lists just the filled containers, after lists
  // every one, because it is compared with the whole map.
  const struct {
    const char* what;
    json operation;
    Goods before;
    int liftBefore;
    int cycles;
    Goods after;
    int liftAfter;
    std::vector<const char*> lines;
  } cases[] = {
      {"load into the first empty", script({{"operation", "load"}, {"goodsId", "G9"}, {"lift", 0}}),
       {{"0", "G0"}}, 0, 10, {{"0", "G0"}, {"1", "G9"}, {"2", ""}}, 0, {"[Pellor.load.foundEmptyContainer][1]"}},
      {"load with a long lift", script({{"operation", "load"}, {"selfPosition", 2}, {"lift", 25000}}), {}, 0, 12,
       {{"0", ""}, {"1", ""}, {"2", "NoGoodsId"}}, 25000, {"[Pellor.load.end][2|25000]"}},
      {"load with every container full", script({{"operation", "load"}, {"goodsId", "G9"}}),
       {{"0", "A"}, {"1", "B"}, {"2", "C"}}, 0, 1, {{"0", "A"}, {"1", "B"}, {"2", "C"}}, 0,
       {"[Pellor.load.noEmptyContainer][G9]", "Container -1 not found"}},
      {"unload by goods id", script({{"operation", "unload"}, {"goodsId", "G1"}, {"lift", 3000}}), {{"1", "G1"}},
       5000, 10, {{"0", ""}, {"1", ""}, {"2", ""}}, 3000, {"[Pellor.unload.foundEmptyContainer][1|G1]"}},
      {"unload with nothing given", script({{"operation", "unload"}}), {{"1", "G1"}}, 0, 1,
       {{"0", ""}, {"1", "G1"}, {"2", ""}}, 0, {"[Pellor.unload.failed][NoGoodsId|NoSelfPosition]"}},
      {"change", script({{"operation", "change"}, {"changePosition0", 0}, {"changePosition1", 1}}), {{"0", "G0"}}, 7,
       10, {{"0", ""}, {"1", "G0"}, {"2", ""}}, 7, {"[Pellor.change.end][0|1]"}},
      {"change onto itself empties it",
       script({{"operation", "change"}, {"changePosition0", 2}, {"changePosition1", 2}}),
       {{"2", "G2"}}, 0, 10, {{"0", ""}, {"1", ""}, {"2", ""}}, 0, {}},
      {"change to a container it lacks",
       script({{"operation", "change"}, {"changePosition0", 0}, {"changePosition1", 5}}),
       {{"0", "G0"}}, 0, 10, {{"0", ""}, {"1", ""}, {"2", ""}, {"5", "G0"}}, 0, {"Container 5 not found"}},
      {"zero", script({{"operation", "zero"}}), {}, 4000, 1, {{"0", ""}, {"1", ""}, {"2", ""}}, 0, {"Pellor.zero"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // Three containers named "0", "1" and "2" exist from the start. The change to container 5 adds
    // a fourth, which is why its expected result has one more entry.
    auto robot = makeRobot("LM1", "floor1.smap", 3);
    RobotUpdater& u = robot->updater();
    // Goods id and goods flag are separate fields, so both are set here. The check after the run
    // demands that they still agree.
    for (const auto& g : c.before) {
      u.m_containers[g.first].set_goods_id(g.second);
      u.m_containers[g.first].set_has_goods(true);
    }
    // Set after creation so that each case has its own starting height. The change case begins at
    // 7 and must end at 7, as it is given no lift target.
    u.m_lift_position = c.liftBefore;
    sendTasks(*robot, json::array({selfTask("s", c.operation)}));
    EXPECT_EQ(cyclesToFinish(*robot, "s", 100), c.cycles);
    Goods after;
    for (const auto& entry : u.m_containers) {
      after[entry.first] = entry.second.goods_id();
      // The flag has to be true exactly when there is a goods id. A load without a goods id
      // therefore stores the text "NoGoodsId" and does not leave the id empty.
      EXPECT_EQ(entry.second.has_goods(), !entry.second.goods_id().empty()) << entry.first;
    }
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(u.m_lift_position, c.liftAfter);
    for (const char* line : c.lines) EXPECT_EQ(log.containing(line).size(), 1u) << line;
    // Every container has a tray with its number.
    std::vector<int> trayIds, containerIds;
    // The trays come as JSON text inside the status. Their ids are compared in order, which works
    // because the names are single digits: sorted as text they are also sorted as numbers.
    const json info = json::parse(status(*robot).moves_status().info());
    for (const auto& tray : info["pickingRobotInfo"]["trays"]) trayIds.push_back(tray["id"].get<int>());
    for (const auto& entry : c.after) containerIds.push_back(std::stoi(entry.first));
    EXPECT_EQ(trayIds, containerIds);
  }
}

TEST_F(SimRobotTest, UnusableOperationEndsTheTaskAtOnceWithItsErrorLine) {
  // Same shape as script() but for the map switch, so a case states just the map and the point.
  const auto switchMap = [](const json& args) {
    return json{{"operation", "Script"}, {"script_name", "syspy/switchMap.py"}, {"script_args", args}};
  };
  const struct {
    json operation;
    const char* line;
  } cases[] = {
      {script({{"operation", "spin"}}), "Wrong operation: spin"},
      {{{"operation", "Script"}, {"script_name", "other.py"}}, "Unknown script name: other.py"},
      {switchMap({{"map", "floor9"}, {"switchPoint", "SM25"}}), "No such map: floor9"},
      {switchMap({{"map", "floor2"}, {"switchPoint", "LM1"}}), "No such point: LM1 in map: floor2"},
      // Operations the executor cannot be chosen for.
      {{{"operation", "JackLoad"}, {"target_height", "high"}}, "Failed to set executor "},
      {{{"operation", "Script"}, {"script_name", "ctuNoBlock.py"}}, "Failed to set executor "},
      {script(json::array()), "Failed to set executor "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation.dump());
    log.clear();
    auto robot = makeRobot("LM1");
    sendTasks(*robot, json::array({selfTask("u", c.operation)}));
    // An operation that cannot be used must not hold up the queue: the task counts as finished in
    // its first cycle, and the problem shows only in the log.
    EXPECT_EQ(cyclesToFinish(*robot, "u", 10), 1);
    EXPECT_EQ(log.containing(c.line).size(), 1u) << log.text();
    // The point is looked up before anything changes. With map floor2 and point LM1 the map exists
    // but the point does not, and the robot must still report floor1.
    EXPECT_EQ(status(*robot).current_map(), "floor1");
    EXPECT_TRUE(log.containing("ExecuteOperationException").empty());
  }
}

TEST_F(SimRobotTest, PauseUponOperationHoldsWaitOnlyWhenAskedTo) {
  // A Wait goes on through the pause unless m_pause_respect_wait is set, while JackLoad is held
  // whatever that flag says.
  const struct {
    const char* operation;
    bool respectWait;
    bool held;
  } cases[] = {{"Wait", false, false}, {"Wait", true, true}, {"JackLoad", false, true}, {"JackLoad", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.respectWait ? " respecting Wait" : ""));
    auto robot = makeRobot("LM1");
    robot->updater().m_pause_upon_operation = true;
    robot->updater().m_pause_respect_wait = c.respectWait;
    sendTasks(*robot, json::array({selfTask("p", {{"operation", c.operation}})}));
    // A negative count means the task did not finish within the 20 cycles. JackLoad needs only 4
    // and the wait fits in as well, so the limit tells held tasks from slow ones.
    EXPECT_EQ(cyclesToFinish(*robot, "p", 20) < 0, c.held);
    if (c.held) {
      // The height must still be the starting one: the pause takes hold before the first step of
      // the operation, not in the middle of it.
      EXPECT_EQ(robot->updater().m_jack_height, 0.4);
      // Clearing the flag is enough to go on; the held task is neither sent again nor lost.
      robot->updater().m_pause_upon_operation = false;
      EXPECT_GT(cyclesToFinish(*robot, "p", 20), 0);
    }
  }
}

TEST_F(SimRobotTest, CancelDropsTheRunningOperation) {
  auto robot = makeRobot("LM1", "floor1.smap", 1);
  RobotUpdater& u = robot->updater();
  // A wait of 1000 ms takes 12 cycles, so it is surely still running when the cancel comes after
  // 3.
  u.m_wait_time_ms = 1000;
  u.m_lift_position = 0;
  sendTasks(*robot, json::array({selfTask("wait", {{"operation", "Wait"}}),
                                 selfTask("load", script({{"operation", "load"}, {"lift", 0}}))}));
  for (int i = 0; i < 3; ++i) robot->runCycle();
  ASSERT_TRUE(u.m_waiting);
  send(*robot, SimRobot::CLEAR_TASK_LIST);
  // The request takes effect in a cycle, so the checks below need this one. It has to drop the
  // queued load together with the running wait.
  robot->runCycle();
  EXPECT_EQ(taskStatus(*robot, "wait"), 6);
  EXPECT_TRUE(u.m_tasks.empty());
  EXPECT_FALSE(u.m_waiting);
  // Minus one stands for no wait in progress. A remaining time left here could be taken up by the
  // next task.
  EXPECT_EQ(u.m_wait_remaining_ms, -1);

  // The next task runs its own operation, from its start.
  sendTasks(*robot, json::array({selfTask("jack", {{"operation", "JackLoad"}})}));
  // Four cycles are what the same JackLoad takes on a fresh robot, so nothing of the cancelled
  // wait is added or skipped.
  EXPECT_EQ(cyclesToFinish(*robot, "jack", 20), 4);
  EXPECT_DOUBLE_EQ(u.m_jack_height, 0.7);
  EXPECT_EQ(u.m_goods_region.name(), "sim");

  // A container load cancelled while settling leaves no countdown behind.
  sendTasks(*robot, json::array({selfTask("load2", script({{"operation", "load"}, {"lift", 0}}))}));
  // The lift is already at its target 0, so after 4 of the 10 cycles the load is settling and has
  // not yet put goods into the container.
  for (int i = 0; i < 4; ++i) robot->runCycle();
  ASSERT_TRUE(u.m_lift_settling);
  send(*robot, SimRobot::CLEAR_TASK_LIST);
  robot->runCycle();
  sendTasks(*robot, json::array({selfTask("load3", script({{"operation", "load"}, {"lift", 0}}))}));
  // A full 10 cycles show that settling began anew; a countdown taken over from load2 would end
  // sooner. The robot has one container, so load3 also needs it to be still empty: otherwise it
  // would find no place and end after one cycle.
  EXPECT_EQ(cyclesToFinish(*robot, "load3", 20), 10);
}

}  // namespace
}  // namespace sim_test
