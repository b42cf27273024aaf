// Motion along the site's curves: move-task lists, percentages, headings,
// map switches, and tasks whose curve cannot be driven.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_robot_fixture.h"

namespace sim_test {
namespace {

using qlm::algorithm::CubicBezier;

// Returns x and y exactly as stored and leaves the heading out. The tests compare these pairs with
// plain equality, so a robot standing a rounding error away from a station fails.
std::pair<double, double> pose(const SimRobot& robot) {
  const auto& l = robot.updater().m_localization;
  return {l.x(), l.y()};
}

TEST_F(SimRobotTest, ListIsDrivenSampleBySampleToItsLastStationAtEverySpeed) {
  // Speed 0.0 has to pass the same checks as 1.0: the robot still moves in each running cycle and
  // still reaches LM3, so a zero speed must not stall the list.
  for (const double speed : {1.0, 0.0}) {
    SCOPED_TRACE(speed);
    auto robot = makeRobot("LM1");
    robot->updater().m_speed = speed;
    sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1"), moveTask("LM2", "LM3", "t2")}));
    ASSERT_EQ(robot->updater().m_tasks.size(), 2u);

    // Only changes of status are recorded, so the vectors hold the path of states and not one
    // entry per cycle. For t2 the path 0, 2, 4 means it was still queued while t1 ran, then ran,
    // then finished.
    std::vector<int> t1, t2;  // reported status of each task after every cycle
    auto before = pose(*robot);
    const int cycles = runUntil(*robot, [&] {
      const int s1 = taskStatus(*robot, "t1"), s2 = taskStatus(*robot, "t2");
      const auto now = pose(*robot);
      // Every cycle that leaves a task running has moved the robot.
      if (s1 == 2 || s2 == 2) {
        EXPECT_NE(now, before);
      }
      before = now;
      // The empty check comes first because back() on an empty vector is undefined. A status that
      // came back later would be appended again and break the comparison below.
      if (t1.empty() || t1.back() != s1) t1.push_back(s1);
      if (t2.empty() || t2.back() != s2) t2.push_back(s2);
      return s2 == 4;
    });
    // The recorded paths tell something only if the loop ended through status 4 of t2, so the test
    // stops here when it did not.
    ASSERT_GT(cycles, 0);
    EXPECT_EQ(t1, (std::vector<int>{2, 4}));
    EXPECT_EQ(t2, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(pose(*robot), std::make_pair(16.0, 12.0));  // LM3, exactly
    EXPECT_TRUE(robot->updater().m_tasks.empty());
  }
}

TEST_F(SimRobotTest, PercentageEndsOnTheSampleOfThatFraction) {
  auto robot = makeRobot("LM1");
  json task = moveTask("LM1", "LM2", "half");
  task["percentage"] = 0.5;
  sendTasks(*robot, json::array({task}));
  ASSERT_GT(cyclesToFinish(*robot, "half"), 0);

  // The expected point is looked up on the robot's own curve through getIndexByPercentage, so the
  // test does not depend on how densely the curve is sampled. Exact equality then shows that the
  // robot stopped on that sample and not somewhere between two samples.
  const CubicBezier curve = robot->getCurve4Task("LM1", "LM2");
  const auto expected = curve.points[static_cast<size_t>(curve.getIndexByPercentage(0.5))];
  EXPECT_EQ(pose(*robot), std::make_pair(expected.x, expected.y));
  EXPECT_EQ(status(*robot).moves_status().task_status_package().percentage(), 0.5);
}

// A cut edge comes as pieces sent together without a stop between them:
// each piece ends on its own fraction, in order, and the last one on the
// edge's end, from where the next edge goes on.
TEST_F(SimRobotTest, PiecesOfOneEdgeSentTogetherEndInTurnAndOnTheEdgesEnd) {
  // The four pieces share source and target and differ only in task id and percentage. Each must
  // therefore be driven from where the piece before it ended, and "next" can start at LM2 only if
  // p4 really reached the edge's end.
  auto robot = makeRobot("LM1");
  json pieces = json::array();
  // Only the first pair spells out its type; the braced ones after it take theirs from the deduced
  // list.
  for (const auto& piece : {std::make_pair("p1", 0.25), {"p2", 0.5}, {"p3", 0.75}, {"p4", 1.0}}) {
    json task = moveTask("LM1", "LM2", piece.first);
    task["percentage"] = piece.second;
    pieces.push_back(task);
  }
  pieces.push_back(moveTask("LM2", "LM3", "next"));
  sendTasks(*robot, pieces);

  std::vector<std::string> finished;  // in the order they finished
  ASSERT_GT(runUntil(*robot, [&] {
    for (const char* id : {"p1", "p2", "p3", "p4", "next"}) {
      // A task stays at 4 in later cycles, so the search keeps each id from being added twice. Ids
      // first seen finished in the same cycle are recorded in the order of the list above.
      if (taskStatus(*robot, id) == 4 && std::find(finished.begin(), finished.end(), id) == finished.end()) {
        finished.push_back(id);
      }
    }
    return taskStatus(*robot, "next") == 4;
  }), 0);
  EXPECT_EQ(finished, (std::vector<std::string>{"p1", "p2", "p3", "p4", "next"}));
  EXPECT_EQ(pose(*robot), std::make_pair(16.0, 12.0));  // LM3, exactly
  EXPECT_TRUE(robot->updater().m_tasks.empty());
}

// The test runs no cycle between the two requests, so the checks see the effect of the requests
// alone. The repeat carries 0.5 to make it distinguishable: one queued task, one list entry and a
// percentage of 0.0 show that its value was not taken over into the status.
TEST_F(SimRobotTest, RepeatedTaskIdIsQueuedOnceAndClearsTheProgressFields) {
  auto robot = makeRobot("LM1");
  sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1")}));
  json again = moveTask("LM1", "LM2", "t1");
  again["percentage"] = 0.5;
  sendTasks(*robot, json::array({again}));

  EXPECT_EQ(robot->updater().m_tasks.size(), 1u);
  const auto package = status(*robot).moves_status().task_status_package();
  EXPECT_EQ(package.task_status_list_size(), 1);
  EXPECT_EQ(package.source_name(), "");
  EXPECT_EQ(package.target_name(), "");
  EXPECT_EQ(package.percentage(), 0.0);
}

TEST_F(SimRobotTest, ListThatIsNotAnArrayQueuesNothing) {
  // The first body has the right key with an object under it, the second has an array under
  // another key. Both must give the same single error line and let send return normally, since an
  // exception would fail the test.
  for (const char* body : {R"({"move_task_list":{"id":"LM2"}})", R"({"tasks":[]})"}) {
    log.clear();
    auto robot = makeRobot("LM1");
    send(*robot, SimRobot::MOVE_TASK_LIST, body);
    EXPECT_TRUE(robot->updater().m_tasks.empty()) << body;
    EXPECT_EQ(log.containing("[update][3066|move_task_list error|").size(), 1u) << body;
  }
}

// Both tasks run on one robot, so the second begins with the heading PI that the first left
// behind. The expected PI / 2 equals neither that heading nor the initial 0, so a heading that is
// merely carried over is noticed.
TEST_F(SimRobotTest, BackwardCurveTurnsTheHeadingAndHoldDirFixesIt) {
  auto robot = makeRobot("P1", kBrokenMap, 0, kBrokenGroup);
  sendTasks(*robot, json::array({moveTask("P1", "P2", "back")}));
  ASSERT_GT(cyclesToFinish(*robot, "back"), 0);
  EXPECT_DOUBLE_EQ(robot->updater().m_localization.angle(), qlm::algorithm::PI);  // heading 0 driven backwards

  sendTasks(*robot, json::array({moveTask("P2", "P5", "held")}));
  ASSERT_GT(cyclesToFinish(*robot, "held"), 0);
  EXPECT_DOUBLE_EQ(robot->updater().m_localization.angle(), qlm::algorithm::PI / 2);
  EXPECT_EQ(pose(*robot), std::make_pair(10.0, 0.0));
}

TEST_F(SimRobotTest, MapSwitchMovesTheRobotInTheUpdateItStartsAndKeepsTheKeyName) {
  // With or without the file suffix the robot must report the map as "floor2", because the next
  // task looks up its curve under that name.
  for (const char* mapName : {"floor2", "floor2.smap"}) {
    SCOPED_TRACE(mapName);
    auto robot = makeRobot("LM8");
    const json args = {{"map", mapName}, {"switchPoint", "SM25"}};
    sendTasks(*robot, json::array({selfTask("switch", {{"operation", "Script"},
                                                       {"script_name", "syspy/switchMap.py"},
                                                       {"script_args", args}})}));
    // A single cycle has to do all of it: finish the task, put the robot on SM25 at (52, 12) and
    // change the reported map.
    robot->runCycle();
    EXPECT_EQ(taskStatus(*robot, "switch"), 4);
    EXPECT_EQ(pose(*robot), std::make_pair(52.0, 12.0));
    EXPECT_EQ(status(*robot).current_map(), "floor2");

    // The next task finds its curve on the new map.
    sendTasks(*robot, json::array({moveTask("SM25", "LM26", "on-floor2")}));
    ASSERT_GT(cyclesToFinish(*robot, "on-floor2"), 0);
    EXPECT_EQ(pose(*robot), std::make_pair(48.0, 12.0));
  }
}

TEST_F(SimRobotTest, TaskWithoutCurveFailsAndTheRobotHolds) {
  // The station is where the robot is placed and need not be the task's source, which is how an
  // unknown source can be tried. In the "no curve" case both points exist and P1 to P2 can be
  // driven, but there is nothing for the way back.
  const struct {
    const char* what;
    const char* station;
    const char* source;
    const char* target;
    const char* line;
  } cases[] = {
      {"unknown source", "P1", "NOPE", "P2", "[AMR-01][CannotFindPoint|NOPE]"},
      {"unknown target", "P1", "P1", "NOPE", "[AMR-01][CannotFindPoint|NOPE]"},
      {"no curve", "P2", "P2", "P1", "[AMR-01][CannotFindCurve|P2|P1]"},
      {"unknown curve class", "P1", "P1", "P3", "Unknown curve class SplinePath"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    auto robot = makeRobot(c.station, kBrokenMap, 0, kBrokenGroup);
    // A finished task first: its finished flag must not hide the failure.
    sendTasks(*robot, json::array({selfTask("done", json::object()), moveTask(c.source, c.target, "bad")}));
    const auto start = pose(*robot);
    // Five cycles are more than the failure needs. The log line and the error code must still
    // appear only once, so a failed task may not be tried or reported again in each cycle.
    for (int i = 0; i < 5; ++i) robot->runCycle();
    EXPECT_EQ(log.containing(c.line).size(), 1u);
    EXPECT_EQ(taskStatus(*robot, "done"), 4);
    EXPECT_EQ(taskStatus(*robot, "bad"), 5);
    EXPECT_EQ(pose(*robot), start);
    EXPECT_EQ(robot->updater().m_errors, std::vector<std::string>{"80000"});
    // The overall status has to show the failure too, although the finished task before it keeps
    // its own 4.
    EXPECT_EQ(status(*robot).moves_status().task_status(), 5);
  }
}

TEST_F(SimRobotTest, CurveOfLengthZeroEndsItsMotionAtOnce) {
  auto robot = makeRobot("P3", kBrokenMap, 0, kBrokenGroup);
  sendTasks(*robot, json::array({moveTask("P3", "P4", "zero")}));
  // One cycle is enough because there is no distance to drive. The percentage must still come out
  // as 1.0; a division by the zero length would give a value that is not equal to it.
  EXPECT_EQ(cyclesToFinish(*robot, "zero", 10), 1);
  EXPECT_EQ(status(*robot).moves_status().task_status_package().percentage(), 1.0);
  EXPECT_EQ(pose(*robot), std::make_pair(5.0, 5.0));
}

}  // namespace
}  // namespace sim_test
