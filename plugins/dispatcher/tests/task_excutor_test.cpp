// The task executor on the test site: following the robot's reports, the
// window of a pass, what goes into the move-task-list request, and the
// cutting of new routes into detail steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storekeep/dispatcher_storage.h"
#include "support/move_task_members.h"
#include "support/storage_fixture.h"
#include "support/traffic_site.h"

namespace dispatcher_test {
namespace {

using Ids = std::vector<std::pair<int32_t, int32_t>>;

class TaskExcutorTest : public TrafficSiteTest {
 protected:
  void SetUp() override {
    TrafficSiteTest::SetUp();
    placeAt(0, 0, {1, 2, 0.0});
    robot().resetPending = false;
  }

  TaskExcutor& ex() { return robot().taskExcutor; }

  // A driving step with its own id and length.
  static RobotMoveTask step(const std::string& id, int32_t source, int32_t target, double length = 1.0) {
    RobotMoveTask t;
    t.task_id = id;
    t.source_point_id = source;
    t.target_point_id = target;
    t.remaining_length = length;
    return t;
  }
  // R1 reports these (task id, status) entries and overall status.
  void reports(const std::vector<std::pair<std::string, int32_t>>& entries, int32_t overall = 2) {
    auto* moves = robot().status.mutable_moves_status();
    moves->set_task_status(static_cast<qlm::protocol::Message_MoveStatus_TaskStatus>(overall));
    auto* list = moves->mutable_task_status_package()->mutable_task_status_list();
    list->Clear();
    for (const auto& e : entries) {
      auto* info = list->Add();
      info->set_task_id(e.first);
      info->set_status(static_cast<qlm::protocol::Message_MoveStatus_TaskStatus>(e.second));
    }
  }
  static std::vector<std::string> ids(const std::vector<RobotMoveTask>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.task_id);
    return out;
  }
  // The task ids of the move-task list R1's request carries.
  std::vector<std::string> requested() {
    std::vector<std::string> out;
    if (!robot().commandJson.is_object()) return out;
    for (const auto& t : robot().commandJson.at("move_task_list")) out.push_back(t.at("task_id").get<std::string>());
    return out;
  }
  std::string storedOrderMsg() {
    const auto cells = storekeep_test::column(qlm::utils::db::dispatcherStorage().path(),
                                              "SELECT msg FROM \"Order\" WHERE id = 'o1'");
    return cells.empty() ? "<no row>" : cells.front();
  }
};

// ---- following the reports ----

TEST_F(TaskExcutorTest, FinishedReportsDropTheStepAndThoseBeforeItAndTheLastFinishesTheList) {
  ex().m_excutor_list = {step("a", 1, 2), step("b", 2, 3), step("c", 3, 4)};
  ex().m_state = TaskExcutor::RUNNING;
  reports({{"b", 4}, {"c", 2}});
  ex().updateStatus();
  EXPECT_EQ(ids(ex().m_excutor_list), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ex().m_state, TaskExcutor::RUNNING);

  reports({{"zzz", 5}});  // an id the executor never made changes nothing
  ex().updateStatus();
  EXPECT_EQ(ids(ex().m_excutor_list), (std::vector<std::string>{"c"}));
  EXPECT_EQ(ex().m_state, TaskExcutor::RUNNING);

  reports({{"c", 4}});
  ex().updateStatus();
  EXPECT_TRUE(ex().m_excutor_list.empty());
  EXPECT_EQ(ex().m_state, TaskExcutor::FINISHED);
  EXPECT_EQ(excutorStateText(ex().m_state), "FINISHED");
  EXPECT_EQ(excutorStateText(42), "UNKNOW");
}

TEST_F(TaskExcutorTest, RunningReportRefreshesOnlyStepsOnTheirOwnEdge) {
  const double length = robot().edgeCurve(1, 2)->getTotalLength();
  struct Case {
    const char* what;
    double stepEnd;
    qlm::algorithm::TopoPos at;
    double start;
    double remaining;
  };
  const Case cases[] = {
      {"inside the step", 1.0, {1, 2, 0.4}, 0.4, 0.6 * length},
      {"past the step's end", 0.3, {1, 2, 0.4}, 0.3 - 0.000001, 0.0},
      {"at the step's end", 0.4, {1, 2, 0.4}, 0.4 - 0.000001, 0.0},
      {"on another edge", 1.0, {2, 3, 0.4}, 0.0, 7.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RobotMoveTask s = step("a", 1, 2, 7.0);
    s.percentage = c.stepEnd;
    ex().m_excutor_list = {s, step("b", 2, 3, 7.0)};
    robot().topoPositions = {c.at};
    reports({{"a", 2}});
    ex().updateStatus();
    EXPECT_NEAR(ex().m_excutor_list[0].start_percentage, c.start, 1e-12);
    EXPECT_NEAR(ex().m_excutor_list[0].remaining_length, c.remaining, 1e-9);
    EXPECT_EQ(ex().m_excutor_list[1].remaining_length, 7.0) << "the next step is not on the position's edge";
    EXPECT_EQ(ex().m_state, TaskExcutor::RUNNING);
  }
}

TEST_F(TaskExcutorTest, FailedCancelledAndSuspendedStepsGoIntoTheStoredOrderMessage) {
  struct Case {
    int32_t status;
    int32_t state;
    const char* prefix;
    bool keptForReplanning;
  };
  const Case cases[] = {
      {5, TaskExcutor::FAILED, "move_status Failed! ", true},
      {6, TaskExcutor::CANCEL, "move_status Canceled! ", true},
      {3, TaskExcutor::SUSPENDED, "move_status Suspend!. ", false},
  };
  giveOrder(blockAt("LM3"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    RobotMoveTask s = step("a", 1, 2);
    s.id = "LM2";
    s.source_id = "LM1";
    ex().m_excutor_list = {s, step("b", 2, 3)};
    // A failure ends the pass over the reports; after a suspension a running
    // report would set RUNNING again.
    if (c.keptForReplanning) {
      reports({{"a", c.status}, {"b", 2}});
    } else {
      reports({{"a", c.status}});
    }
    ex().updateStatus();
    EXPECT_EQ(ex().m_state, c.state);
    const std::string expected = std::string(c.prefix) + s.toJSON().dump();
    EXPECT_EQ(storedOrderMsg(), expected);
    EXPECT_EQ(ex().m_last_failed_task.task_id, c.keptForReplanning ? "a" : "");
    EXPECT_EQ(ex().m_excutor_list.size(), 2u);
  }
  EXPECT_EQ(h.log.containing("move_status Failed! ").size(), 1u);
}

// The steps a report list finds, against a walk of the step list per
// report (the reference below): lists with repeated ids, reports of every
// status in every order, ids the executor never made (some sharing a long
// start with a step's id, some all but a few inner characters), from every
// state a pass may begin in.
TEST_F(TaskExcutorTest, ReportsFindTheStepsAWalkOfTheListFinds) {
  giveOrder(blockAt("LM3"));
  const double length = robot().edgeCurve(1, 2)->getTotalLength();
  robot().topoPositions = {{1, 2, 0.4}};
  struct State {
    std::vector<RobotMoveTask> steps;
    int32_t state = TaskExcutor::RUNNING;
    std::string failedId;
    std::string message;
  };
  // The reference: each report walks the whole list.
  auto reference = [&](State& st, const std::vector<std::pair<std::string, int32_t>>& entries) {
    st.failedId.clear();
    for (const auto& report : entries) {
      for (size_t i = 0; i < st.steps.size(); ++i) {
        RobotMoveTask& step = st.steps[i];
        if (step.task_id != report.first) continue;
        if (report.second == 4) {
          if (i + 1 == st.steps.size()) {
            st.state = TaskExcutor::FINISHED;
            st.steps.clear();
          } else {
            st.steps.erase(st.steps.begin(), st.steps.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          }
          break;
        }
        if (report.second == 5 || report.second == 6) {
          st.failedId = step.task_id;
          st.message = (report.second == 5 ? "move_status Failed! " : "move_status Canceled! ") + step.toJSON().dump();
          st.state = report.second == 5 ? TaskExcutor::FAILED : TaskExcutor::CANCEL;
        } else if (report.second == 3) {
          st.message = "move_status Suspend!. " + step.toJSON().dump();
          st.state = TaskExcutor::SUSPENDED;
        } else {
          st.state = TaskExcutor::RUNNING;
          if (report.second == 2 && step.source_point_id == 1 && step.target_point_id == 2) {
            if (step.percentage > 0.4) {
              step.start_percentage = 0.4;
              step.remaining_length = length * (step.percentage - 0.4);
            } else {
              step.start_percentage = step.percentage - 0.000001;
              step.remaining_length = 0.0;
            }
          }
        }
      }
      if (st.state == TaskExcutor::FAILED || st.state == TaskExcutor::CANCEL) break;
    }
  };
  std::mt19937 random(65);
  // The first eight may be steps. The long ids share their length, their
  // first, middle and last eight characters and differ only in between.
  const char* const names[] = {"a",
                               "b",
                               "c",
                               "step-0001-d",
                               "step-0001-e",
                               "step-0002-f",
                               "0c1f5e2a-7d41-4b6e-9a3c-52e8d10f77b4",
                               "0c1f5e2a-7d42-4b6e-9a3c-53e8d10f77b4",
                               "step-0001-z",
                               "step-00",
                               "never-sent",
                               "0c1f5e2a-7d41-4b6e-9a3c-54e8d10f77b4"};
  const int32_t startStates[] = {TaskExcutor::RUNNING, TaskExcutor::FAILED, TaskExcutor::CANCEL,
                                 TaskExcutor::SUSPENDED};
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    State expected;
    expected.state = startStates[random() % 4];
    const int count = static_cast<int>(random() % 9);
    for (int i = 0; i < count; ++i) {
      RobotMoveTask s = step(names[random() % 8], random() % 2 ? 1 : 2, random() % 2 ? 2 : 3, 7.0);
      s.percentage = 0.1 * static_cast<double>(1 + random() % 10);
      expected.steps.push_back(s);
    }
    std::vector<std::pair<std::string, int32_t>> entries;
    const int reported = static_cast<int>(random() % 13);
    for (int i = 0; i < reported; ++i) entries.emplace_back(names[random() % 12], static_cast<int32_t>(random() % 7));
    expected.message = storedOrderMsg();
    ex().m_excutor_list = expected.steps;
    ex().m_state = expected.state;
    reports(entries);
    ex().updateStatus();
    reference(expected, entries);
    ASSERT_EQ(ids(ex().m_excutor_list), ids(expected.steps));
    for (size_t i = 0; i < expected.steps.size(); ++i) {
      EXPECT_EQ(ex().m_excutor_list[i].start_percentage, expected.steps[i].start_percentage);
      EXPECT_EQ(ex().m_excutor_list[i].remaining_length, expected.steps[i].remaining_length);
    }
    EXPECT_EQ(ex().m_state, expected.state);
    EXPECT_EQ(ex().m_last_failed_task.task_id, expected.failedId);
    EXPECT_EQ(storedOrderMsg(), expected.message);
  }
}

TEST_F(TaskExcutorTest, ExternalTaskIsOneTheExecutorDidNotSend) {
  struct Case {
    const char* what;
    int32_t state;
    int32_t overall;
    std::vector<std::pair<std::string, int32_t>> entries;
    bool external;
  };
  const std::vector<Case> cases = {
      {"finished", TaskExcutor::FINISHED, 5, {{"x", 2}}, false},
      {"robot reports failed", TaskExcutor::RUNNING, 5, {{"a", 2}}, true},
      {"robot reports cancelled", TaskExcutor::RUNNING, 6, {{"a", 2}}, true},
      {"nothing running", TaskExcutor::RUNNING, 2, {{"a", 4}}, true},
      {"own step running", TaskExcutor::RUNNING, 2, {{"a", 4}, {"b", 2}}, false},
      {"own step suspended", TaskExcutor::RUNNING, 3, {{"b", 3}}, false},
      {"another step running", TaskExcutor::RUNNING, 2, {{"x", 2}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ex().m_excutor_list = {step("a", 1, 2), step("b", 2, 3)};
    ex().m_state = c.state;
    reports(c.entries, c.overall);
    EXPECT_EQ(ex().inRunningExternalTask(), c.external);
  }
}

// ---- the window ----

TEST_F(TaskExcutorTest, WindowRunsToPlanDistOrTheFirstStopAtEnd) {
  ASSERT_TRUE(h.setParam("PlanDist", 2.5));
  ex().m_excutor_list = {step("a", 1, 2), step("b", 1, 2), step("c", 1, 2), step("d", 2, 3)};
  ex().runDetailTask();
  EXPECT_EQ(ids(ex().m_out_list), (std::vector<std::string>{"a", "b", "c"})) << "the step reaching PlanDist is in";

  ex().m_excutor_list[1].stop_at_end = 1;
  ex().runDetailTask();
  EXPECT_EQ(ids(ex().m_out_list), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(h.log.containing("[DetailTask][R1|2|").size(), 1u);

  // While the robot reports its move suspended there is no window.
  reports({}, 3);
  ex().runDetailTask();
  EXPECT_TRUE(ex().m_out_list.empty());
  EXPECT_EQ(h.log.containing("[DetailTask][R1|0|").size(), 1u) << "doors and lifts are still asked";

  // With nothing left the running move is finished.
  reports({}, 2);
  ex().m_excutor_list.clear();
  ex().m_state = TaskExcutor::RUNNING;
  ex().runDetailTask();
  EXPECT_EQ(ex().m_state, TaskExcutor::FINISHED);
}

TEST_F(TaskExcutorTest, PausedRobotKeepsItsWindowUntilItReportsSuspended) {
  ex().m_excutor_list = {step("a", 1, 2), step("b", 2, 3)};
  ex().runDetailTask();
  ASSERT_EQ(ex().m_out_list.size(), 2u);
  robot().paused = true;
  ex().m_excutor_list.push_back(step("c", 3, 4));
  ex().runDetailTask();
  EXPECT_EQ(ids(ex().m_out_list), (std::vector<std::string>{"a", "b"}));
  reports({{"a", 3}}, 3);
  ex().runDetailTask();
  EXPECT_TRUE(ex().m_out_list.empty());
}

// ---- the request ----

TEST_F(TaskExcutorTest, OnlyStepsAfterTheLastReportedOneAreSent) {
  ASSERT_TRUE(h.setParam("PlanDist", 3.0));
  ex().run(routeTasks({1, 2, 3}), "b1");
  const std::vector<std::string> window = ids(ex().m_out_list);
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(requested(), window);

  // A report of a later step only: the steps before it are not sent again.
  robot().commandJson = nlohmann::json::object();
  reports({{window[1], 1}});
  robot().keepLastMoveTasks();
  ex().run({}, "b1");
  ASSERT_EQ(ids(ex().m_out_list), window);
  EXPECT_EQ(requested(), (std::vector<std::string>{window[2]}));

  // The robot reports the first two; the third was received but not yet
  // reported: it is sent again.
  robot().commandJson = nlohmann::json::object();
  reports({{window[0], 4}, {window[1], 2}});
  robot().keepLastMoveTasks();
  ex().run({}, "b1");
  ASSERT_EQ(ids(ex().m_out_list), (std::vector<std::string>{window[1], window[2]}));
  EXPECT_EQ(requested(), (std::vector<std::string>{window[2]}));

  // Everything reported: nothing is written this pass.
  robot().commandJson = nlohmann::json::object();
  std::vector<std::pair<std::string, int32_t>> all;
  for (const auto& t : ex().m_out_list) all.push_back({t.task_id, 2});
  reports(all);
  ex().run({}, "b1");
  EXPECT_EQ(robot().commandJson, nlohmann::json::object());
}

// ---- detail steps ----

TEST_F(TaskExcutorTest, EdgesAreCutIntoPlanStepPiecesAndTheLastEdgeIsWhole) {
  const double length = robot().edgeCurve(1, 2)->getTotalLength();
  struct Case {
    double factor;
    std::vector<double> pieces;  // lengths of the first edge's steps, in PlanSteps
  };
  const Case cases[] = {{1.9, {1.9}}, {2.0, {1.0, 1.0}}, {3.5, {1.0, 1.0, 1.5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    const double planStep = length / c.factor;
    ASSERT_TRUE(h.setParam("PlanStep", planStep));
    ex().reset();
    ex().updateRobotDetailTask(routeTasks({1, 2, 3}));
    const auto& list = ex().m_excutor_list;
    ASSERT_EQ(list.size(), c.pieces.size() + 1);
    double start = 0.0;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(list[i].source_point_id, 1);
      EXPECT_NEAR(list[i].remaining_length, c.pieces[i] * planStep, 1e-9);
      EXPECT_NEAR(list[i].start_percentage, start, 1e-9);
      start = list[i].percentage;
      EXPECT_EQ(list[i].operationArgs()["dispatcherArgs"]["endP"].get<double>(), list[i].percentage);
    }
    EXPECT_EQ(start, 1.0);
    EXPECT_EQ(edgesOf({list.back()}), (Ids{{2, 3}}));
    EXPECT_EQ(list.back().reach_angle, -1.0);
    std::set<std::string> unique;
    for (const auto& t : list) unique.insert(t.task_id);
    EXPECT_EQ(unique.size(), list.size()) << "every step has its own id";
  }
}

// An edge that ends in a stop (a sharp turn after it) is cut like any other,
// but only its last piece stops: the robot drives through the others, and a
// window of a pass runs over the whole edge instead of one piece at a time.
TEST_F(TaskExcutorTest, OnlyTheLastPieceOfACutEdgeKeepsItsStopAtEnd) {
  ASSERT_TRUE(h.setParam("PlanStep", robot().edgeCurve(1, 2)->getTotalLength() / 3.5));
  ASSERT_TRUE(h.setParam("PlanDist", 100.0));
  for (const int32_t stop : {0, 1}) {
    SCOPED_TRACE(stop);
    ex().reset();
    std::vector<RobotMoveTask> route = routeTasks({1, 2, 3});
    route.front().stop_at_end = stop;
    ex().updateRobotDetailTask(route);
    const auto& list = ex().m_excutor_list;
    ASSERT_EQ(edgesOf(list), (Ids{{1, 2}, {1, 2}, {1, 2}, {2, 3}}));
    std::vector<int32_t> stops;
    for (const auto& t : list) stops.push_back(t.stop_at_end);
    EXPECT_EQ(stops, (std::vector<int32_t>{0, 0, stop, 0}));

    ex().runDetailTask();
    EXPECT_EQ(ex().m_out_list.size(), stop ? 3u : 4u) << "the window ends at the edge's end, not at its first piece";
  }
}

TEST_F(TaskExcutorTest, StepsAlreadySentKeepTheirIdsAndAreNotAppendedAgain) {
  ASSERT_TRUE(h.setParam("PlanStep", robot().edgeCurve(1, 2)->getTotalLength() / 3.0));
  ASSERT_TRUE(h.setParam("PlanDist", 1.5));
  ex().run(routeTasks({1, 2, 3}), "b1");
  const std::vector<std::string> sent = ids(ex().m_out_list);
  ASSERT_EQ(sent.size(), 2u);

  // The same edges come back as a route the executor takes as new.
  ex().m_path_list = routeTasks({20, 21});
  ex().updateRobotDetailTask(routeTasks({1, 2, 3}));
  const auto& list = ex().m_excutor_list;
  ASSERT_EQ(edgesOf(list), (Ids{{1, 2}, {1, 2}, {1, 2}, {2, 3}}));
  EXPECT_EQ(list[0].task_id, sent[0]);
  EXPECT_EQ(list[1].task_id, sent[1]);
  EXPECT_EQ(list[2].percentage, 1.0);

  // An extension appends only the new edge (the edge that was last stays whole).
  ex().updateRobotDetailTask(routeTasks({1, 2, 3, 4}));
  EXPECT_EQ(edgesOf(ex().m_excutor_list), (Ids{{1, 2}, {1, 2}, {1, 2}, {2, 3}, {3, 4}}));
  // An empty list changes nothing.
  const auto before = ids(ex().m_excutor_list);
  ex().updateRobotDetailTask({});
  EXPECT_EQ(ids(ex().m_excutor_list), before);
  EXPECT_EQ(ex().m_path_list.size(), 3u);
}

// Re-plans of a route with a loop (LM6 - LM7 - LM8 - LM9 - LM6 and on to
// LM8 again): the steps kept are those still ahead of the robot, matched at
// the pass of the loop the robot is on, and the new route's edges past them
// follow, so that the list runs out only where the new route ends.
TEST_F(TaskExcutorTest, ReplannedLoopingRouteKeepsTheStepsAheadAndEndsWhereTheNewRouteEnds) {
  ASSERT_TRUE(h.setParam("PlanStep", 5.0));  // one step per edge
  ASSERT_TRUE(h.setParam("PlanDist", 0.5));   // the robot is sent one step at a time
  const std::vector<int32_t> looping = {5, 6, 7, 8, 9, 6, 7, 8};
  struct Case {
    const char* shape;
    size_t driven;  // steps of the looping route the robot has finished
    std::vector<int32_t> route;
    Ids expected;
  };
  const Case cases[] = {
      {"loop ahead, dropped for a way round it", 0, {5, 6, 9, 8}, {{5, 6}, {6, 9}, {9, 8}}},
      {"loop behind, the rest sent again", 5, {6, 7, 8, 9}, {{6, 7}, {7, 8}, {8, 9}}},
      {"edge twice at the match point, once more round", 5, {6, 7, 8, 9, 6, 7, 8},
       {{6, 7}, {7, 8}, {8, 9}, {9, 6}, {6, 7}, {7, 8}}},
      {"loop ahead, route only shortened", 0, {5, 6, 7, 8}, {{5, 6}, {6, 7}, {7, 8}}},
      {"loop behind, route only shortened", 5, {6, 7, 8}, {{6, 7}, {7, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ex().reset();
    ex().run(routeTasks(looping), "b1");
    if (c.driven > 0) {
      reports({{ex().m_excutor_list[c.driven - 1].task_id, 4}});
      ex().run({}, "b1");
    }
    ASSERT_EQ(ex().m_excutor_list.size(), looping.size() - 1 - c.driven);

    ex().run(routeTasks(c.route), "b1");
    ASSERT_EQ(edgesOf(ex().m_excutor_list), c.expected);
    std::set<std::string> unique;
    for (const auto& t : ex().m_excutor_list) unique.insert(t.task_id);
    EXPECT_EQ(unique.size(), c.expected.size()) << "every step has its own id";

    // The robot drives the list: the move is done only after its last step.
    while (ex().m_excutor_list.size() > 1) {
      reports({{ex().m_excutor_list.front().task_id, 4}});
      ex().run({}, "b1");
      EXPECT_EQ(ex().m_state, TaskExcutor::RUNNING);
    }
    EXPECT_EQ(ex().m_excutor_list.front().target_point_id, c.route.back());
    reports({{ex().m_excutor_list.front().task_id, 4}});
    ex().run({}, "b1");
    EXPECT_EQ(ex().m_state, TaskExcutor::FINISHED);
    reports({});
  }
}

// A re-planned route that leaves the last one (LM6 - LM7 - LM8 against the
// way round by LM9) is followed from where the two part, whether it is
// shorter, as long or longer and whether or not it meets the last route
// again; the list always joins up. A robot that already holds steps past
// the parting point, or stands past it, keeps its route, and the task
// dispatcher's path becomes that route again.
TEST_F(TaskExcutorTest, ReplannedWayRoundIsFollowedFromWhereTheRoutesPartUnlessTheRobotHoldsStepsPastIt) {
  ASSERT_TRUE(h.setParam("PlanStep", 5.0));  // one step per edge
  struct Case {
    const char* shape;
    std::vector<int32_t> last;
    double planDist;  // how much of the last route the robot was sent
    size_t driven;    // steps of the last route the robot has finished
    bool heldBack;    // nothing sent past the finished steps (a conflict ahead)
    std::vector<int32_t> route;
    bool keeps;  // the robot keeps the last route
    Ids expected;
  };
  const Case cases[] = {
      {"as long", {5, 6, 7, 8}, 0.5, 0, false, {5, 6, 9, 8}, false, {{5, 6}, {6, 9}, {9, 8}}},
      {"longer", {5, 6, 7}, 0.5, 0, false, {5, 6, 9, 8, 7}, false, {{5, 6}, {6, 9}, {9, 8}, {8, 7}}},
      {"shorter, meeting the last route again", {5, 6, 7, 8, 9, 8}, 0.5, 0, false, {5, 6, 9, 8}, false,
       {{5, 6}, {6, 9}, {9, 8}}},
      {"parting after the sent steps", {5, 6, 7, 8, 9}, 4.0, 0, false, {5, 6, 7, 8, 7}, false,
       {{5, 6}, {6, 7}, {7, 8}, {8, 7}}},
      {"new route from the edge after the one being driven", {5, 6, 7, 8, 9}, 4.0, 0, false, {6, 7, 8, 7}, false,
       {{5, 6}, {6, 7}, {7, 8}, {8, 7}}},
      {"new route from an edge finished since", {5, 6, 7, 8, 9}, 0.5, 1, false, {5, 6, 7, 8, 7}, false,
       {{6, 7}, {7, 8}, {8, 7}}},
      {"common part finished since, robot where the routes part", {5, 6, 7, 8}, 0.5, 1, true, {5, 6, 9, 8}, false,
       {{6, 9}, {9, 8}}},
      {"robot holds steps past the parting point", {5, 6, 7, 8}, 4.0, 0, false, {5, 6, 9, 8}, true,
       {{5, 6}, {6, 7}, {7, 8}}},
      {"common part finished since, robot past the parting point", {5, 6, 7, 8, 9}, 0.5, 2, true, {5, 6, 9, 8}, true,
       {{7, 8}, {8, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_TRUE(h.setParam("PlanDist", c.planDist));
    ex().reset();
    ex().run(routeTasks(c.last), "b1");
    if (c.driven > 0) {
      reports({{ex().m_excutor_list[c.driven - 1].task_id, 4}});
      ex().run({}, "b1");
    }
    if (c.heldBack) ex().m_out_list.clear();
    const std::vector<std::string> sent = ids(ex().m_out_list);
    if (!c.heldBack) {
      ASSERT_EQ(sent.size(), c.planDist < 1.0 ? 1u : 2u);
    }
    const size_t warnings = h.log.containing("keepRoute").size();

    ex().run(routeTasks(c.route), "b1");
    const auto& list = ex().m_excutor_list;
    ASSERT_EQ(edgesOf(list), c.expected);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(list[i].task_id, sent[i]) << "sent steps keep their ids";
    for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].source_point_id, list[i - 1].target_point_id);
    EXPECT_EQ(h.log.containing("keepRoute").size(), warnings + (c.keeps ? 1u : 0u));
    EXPECT_EQ(ex().m_route_kept, c.keeps);
    EXPECT_EQ(ex().m_path_list.size(), (c.keeps ? c.last : c.route).size() - 1);
    if (c.keeps) {
      robot().taskDispatcher.m_next_path = c.route;
      robot().taskDispatcher.followKeptRoute();
      std::vector<int32_t> driven{c.expected.front().first};
      for (const auto& edge : c.expected) driven.push_back(edge.second);
      EXPECT_EQ(robot().taskDispatcher.m_next_path, driven) << "the path is the route the robot drives";
    }
  }
}

// The steps a re-plan drops past the point where the routes part make
// room for the new route's steps: those come out as they do where the
// dropped steps held nothing unusual, whatever they held (arguments of
// other shapes and types, texts, stops, fractions).
TEST_F(TaskExcutorTest, StepsMadeInPlaceOfDroppedOnesCarryNothingOfThem) {
  ASSERT_TRUE(h.setParam("PlanStep", robot().edgeCurve(6, 7)->getTotalLength() / 2.5));
  struct Case {
    const char* shape;
    std::vector<int32_t> last;
    double planDist;
    std::vector<int32_t> route;
  };
  const Case cases[] = {
      {"as long", {5, 6, 7, 8}, 0.5, {5, 6, 9, 8}},
      {"longer", {5, 6, 7}, 0.5, {5, 6, 9, 8, 7}},
      {"shorter, meeting the last route again", {5, 6, 7, 8, 9, 8}, 0.5, {5, 6, 9, 8}},
      {"parting after the sent steps", {5, 6, 7, 8, 9}, 4.0, {5, 6, 7, 8, 7}},
  };
  // What the route's edges carry: arguments on every edge, the block's
  // operation on the last.
  auto withArgs = [&](const std::vector<int32_t>& points) {
    std::vector<RobotMoveTask> tasks = routeTasks(points);
    for (size_t i = 0; i < tasks.size(); ++i) {
      tasks[i].editOperationArgs() = {{"dispatcherArgs", {{"curSection", i}, {"totalSection", tasks.size()}}},
                                 {"speed", 0.5 + static_cast<double>(i)}};
    }
    RobotMoveTask& last = tasks.back();
    last.operation = "Script";
    last.script_name = "lift.py";
    last.script_args = {{"height", {1, 2.5}}, {"mode", "up"}};
    last.bin_location = "BIN-1";
    last.binTask = "load";
    last.goodsId = "g-7";
    last.recognize = 1;
    return tasks;
  };
  const nlohmann::json junk[] = {
      {{"dispatcherArgs", {{"curSection", "x"}, {"endP", 1}, {"startP", {1, 2}}, {"totalSection", nullptr}}},
       {"speed", 3}},
      {{"dispatcherArgs", {{"endP", 0.25}, {"startP", 0.125}}}, {"extra", {{"k", true}}}},
      nlohmann::json::array({1, "two", 3.0}),
      "a text long enough to live on the heap, not in the string itself",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_TRUE(h.setParam("PlanDist", c.planDist));
    std::vector<RobotMoveTask> made[2];
    std::vector<bool> fresh[2];
    for (int odd = 0; odd < 2; ++odd) {
      ex().reset();
      ex().run(withArgs(c.last), "b1");
      std::set<std::string> before;
      for (size_t i = 0; i < ex().m_excutor_list.size(); ++i) {
        RobotMoveTask& t = ex().m_excutor_list[i];
        before.insert(t.task_id);
        if (!odd) continue;
        // Everything but what tells where the step is, whether it was sent
        // and which map it switches to.
        t.source_id = "LM-odd";
        t.operation = "Odd";
        t.script_name = "odd.py";
        t.bin_location = "ODD";
        t.binTask = "unload";
        t.goodsId = "odd goods";
        t.editOperationArgs() = junk[i % 4];
        t.script_args = junk[(i + 1) % 4];
        t.start_percentage = 0.3;
        t.percentage = 0.7;
        t.remaining_length = 42.0;
        t.reach_angle = 2.0;
        t.stop_at_end = 1;
        t.recognize = 5;
      }
      ex().updateRobotDetailTask(withArgs(c.route));
      ASSERT_FALSE(ex().m_route_kept);
      made[odd] = ex().m_excutor_list;
      for (const RobotMoveTask& t : made[odd]) fresh[odd].push_back(before.count(t.task_id) == 0);
    }
    ASSERT_EQ(edgesOf(made[0]), edgesOf(made[1]));
    ASSERT_EQ(fresh[0], fresh[1]);
    ASSERT_GE(std::count(fresh[0].begin(), fresh[0].end(), true), 1);
    for (size_t i = 0; i < made[0].size(); ++i) {
      if (fresh[0][i]) {
        EXPECT_EQ(allMembers(made[1][i], false), allMembers(made[0][i], false)) << i;
      }
    }
  }
}

TEST_F(TaskExcutorTest, SwitchMapEdgesAreWholeAndAnotherAreaGetsOneSwitchStep) {
  ASSERT_TRUE(h.setParam("PlanStep", 0.5));
  ex().updateRobotDetailTask(routeTasks({2, 3, 11, 12}));
  const auto& list = ex().m_excutor_list;
  // (2,3) in six pieces, (3,SM11) whole, the switch at SM11, then (SM11,LM12).
  ASSERT_EQ(list.size(), 9u);
  EXPECT_EQ(edgesOf({list[6], list[7], list[8]}), (Ids{{3, 11}, {11, 11}, {11, 12}}));
  EXPECT_EQ(list[6].start_percentage, 0.0);
  EXPECT_EQ(list[6].percentage, 1.0);
  const RobotMoveTask& sw = list[7];
  EXPECT_EQ(sw.id, "SELF_POSITION");
  EXPECT_EQ(sw.switch_map, "B");
  EXPECT_EQ(sw.script_args, (nlohmann::json{{"map", "m2"}, {"switchPoint", "SM11"}}));
  EXPECT_EQ(sw.stop_at_end, 1);
  int switches = 0;
  for (const auto& t : list) switches += t.switch_map.empty() ? 0 : 1;
  EXPECT_EQ(switches, 1);
}

TEST_F(TaskExcutorTest, StepBeforeAPathIntoAMutexRegionStopsForTheBlockGroup) {
  ASSERT_TRUE(robot().isPathInBlockRegion(2, 1));
  for (const bool tagged : {false, true}) {
    SCOPED_TRACE(tagged);
    robot().stopForBlockGroupPoints.clear();
    if (tagged) robot().stopForBlockGroupPoints.insert(2);
    ex().reset();
    ex().updateRobotDetailTask(routeTasks({3, 2, 1}));
    const auto& list = ex().m_excutor_list;
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].stop_at_end, 0);
    EXPECT_EQ(list[2].target_point_id, 2);
    EXPECT_EQ(list[2].stop_at_end, tagged ? 1 : 0);
  }
  EXPECT_EQ(h.log.containing("[stop4blockGroup][R1|3|2]").size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
