// The published status: its full form, the task status code, the failed
// flag, a bounded task list, the start station and the battery.
#include <cstdio>
#include <string>

#include <boost/log/core.hpp>
#include <google/protobuf/util/json_util.h>

#include "support/sim_robot_fixture.h"
#include "support/text_file.h"

namespace sim_test {
namespace {

// The status as indented JSON with the time stamps and error times masked.
std::string maskedStatusJson(const qlm::protocol::vyr::Message_RobotStatus& s) {
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  options.always_print_primitive_fields = true;
  std::string text;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(s, &text, options).ok());
  json j = json::parse(text);
  // Both stamps must carry the same instant, which has to be checked before masking hides it. The
  // comparison is with the text "0" because protobuf JSON prints 64-bit integers as strings.
  EXPECT_EQ(j["header"]["data_nsec"], j["header"]["pub_nsec"]);
  EXPECT_NE(j["header"]["data_nsec"], "0");
  j["header"]["data_nsec"] = "<stamp>";
  j["header"]["pub_nsec"] = "<stamp>";
  // The errors field is a string that itself holds JSON, so it is parsed a second time here and
  // dumped back to a string below, to keep the published form in the golden text.
  json errors = json::parse(j["errors"].get<std::string>());
  for (auto& error : errors) {
    for (auto& member : error.items()) {
      // Members other than desc and times hold a millisecond time as their value. Only the value
      // is masked, so the member's key still counts in the comparison.
      if (member.key() != "desc" && member.key() != "times") {
        EXPECT_GT(member.value().get<uint64_t>(), 1600000000000u);  // milliseconds since 1970
        member.value() = "<ms>";
      }
    }
  }
  j["errors"] = errors.dump();
  // The JSON type keeps its object keys sorted, so the text does not depend on the field order of
  // the message. The newline matches the end of the golden file.
  return j.dump(2) + "\n";
}

TEST_F(SimRobotTest, StatusMatchesTheGoldenFile) {
  auto robot = makeRobot("LM1", "floor1.smap", 3);
  sendTasks(*robot, json::array({selfTask("t1", {{"operation", "JackLoad"}}), moveTask("LM1", "LM2", "t2")}));
  for (int i = 0; i < 4; ++i) robot->runCycle();
  // Stops here if t1 has not finished within the four cycles, since the golden text would then
  // differ for a reason that is hard to read from the diff.
  ASSERT_EQ(taskStatus(*robot, "t1"), 4);
  send(*robot, SimRobot::LOCK, R"({"nick_name":"dispatcher"})");
  RobotUpdater& u = robot->updater();
  u.m_containers["2"].set_goods_id("G2");
  u.m_containers["2"].set_has_goods(true);
  u.setErrors({"52200"});

  const std::string actual = maskedStatusJson(status(*robot));
  const std::string goldenPath = std::string(QLM_TEST_SOURCE_DIR) + "/data/robot_status.json";
  EXPECT_EQ(actual, qlm_test::readText(goldenPath)) << "actual status:\n" << actual;
}

// The rows fix the order of the codes: a pending cancel (6) wins over finished (4), and finished
// wins over failed (5).
TEST_F(SimRobotTest, TaskStatusCodePrecedence) {
  const struct {
    const char* what;
    // A plain function pointer, so the lambdas in the rows cannot capture anything. They can still
    // call send because it is a static member of the fixture.
    void (*before)(SimRobot&);  // after the task is queued, before the step
    int code;
  } cases[] = {
      {"finished", [](SimRobot&) {}, 4},
      {"failed",
       [](SimRobot& r) {
         // Left as it is, the self task would finish in its first cycle, as the first row shows.
         // With a source and a curve it is still under way after one cycle, so failCurrentTask has
         // a current task to fail.
         r.updater().m_tasks.front().source_id = "LM1";  // a task that is still moving
         r.updater().m_tasks.front().curve = r.getCurve4Task("LM1", "LM2");
         r.runCycle();
         r.updater().failCurrentTask();
       },
       5},
      {"failed and finished in one step",
       [](SimRobot& r) {
         RobotUpdater& u = r.updater();
         // The failure is written straight into the state before the task's only cycle, so that
         // the same cycle finds it both failed and finished. The finish wins, giving 4.
         u.m_task_id = u.m_failed_task_id = "t";
         u.m_task_failed = true;
       },
       4},
      {"cancel pending while the task finishes", [](SimRobot& r) { send(r, SimRobot::CLEAR_TASK_LIST); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto robot = makeRobot("LM1");
    sendTasks(*robot, json::array({selfTask("t", json::object())}));
    c.before(*robot);
    robot->runCycle();
    // The overall code and the task's own entry in the list must agree.
    EXPECT_EQ(status(*robot).moves_status().task_status(), c.code);
    EXPECT_EQ(taskStatus(*robot, "t"), c.code);
  }
}

TEST_F(SimRobotTest, FailedFlagStaysWithTheFailedTask) {
  const struct {
    const char* what;
    void (*after)(SimRobot&);
    int failedTaskNext;  // status of the failed task one cycle later
    bool flagNext;
  } cases[] = {
      {"cancel", [](SimRobot& r) { send(r, SimRobot::CLEAR_TASK_LIST); }, 6, false},
      {"clear errors", [](SimRobot& r) { send(r, SimRobot::CLEAR_ERRORS); }, 2, false},
      // An error list replaced by hand (the state edit) leaves the flag on the
      // failed task until that task ends.
      {"errors removed by hand", [](SimRobot& r) { r.updater().m_errors.clear(); }, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto robot = makeRobot("LM1");
    RobotUpdater& u = robot->updater();
    // Ten cycles of 100 ms, so that the Wait task t2 below can be seen running (2) before it
    // finishes.
    u.m_wait_time_ms = 1000;
    sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1")}));
    robot->runCycle();
    u.failCurrentTask();
    // The failure shows in the status only after a further cycle, and the first cycle was needed
    // to make t1 the current task.
    robot->runCycle();
    ASSERT_EQ(taskStatus(*robot, "t1"), 5);
    // Compared exactly one cycle later: a failed task must hold the robot in place, not merely
    // slow it down.
    const auto held = u.m_localization.x();
    robot->runCycle();
    EXPECT_EQ(u.m_localization.x(), held);

    c.after(*robot);
    robot->runCycle();
    EXPECT_EQ(taskStatus(*robot, "t1"), c.failedTaskNext);
    EXPECT_EQ(u.m_task_failed, c.flagNext);

    // The next task is never reported failed.
    u.m_errors.clear();
    // In the last row the flag of t1 is still set at this point, which makes it the hardest case
    // for t2.
    sendTasks(*robot, json::array({selfTask("t2", {{"operation", "Wait"}})}));
    // The limit leaves room for t1 to drive to its end first where it was not cancelled. runUntil
    // gives -1 on a timeout, so the check for more than 0 catches that.
    ASSERT_GT(runUntil(*robot, [&] { return taskStatus(*robot, "t2") == 2; }, 200), 0);
    EXPECT_EQ(status(*robot).moves_status().task_status(), 2);
    EXPECT_GT(cyclesToFinish(*robot, "t2", 50), 0);
  }
}

// Logging off while it lives (the long runs below would write thousands of
// lines).
struct QuietLog {
  // The switch belongs to the process-wide logging core, so log captures stay empty too. The
  // destructor turns it on again even when a failed ASSERT leaves the test early.
  QuietLog() { boost::log::core::get()->set_logging_enabled(false); }
  ~QuietLog() { boost::log::core::get()->set_logging_enabled(true); }
};

TEST_F(SimRobotTest, TaskStatusListStaysBoundedOverManyTasks) {
  QuietLog quiet;
  auto robot = makeRobot("LM1");
  const auto statusSize = [&] {
    auto s = status(*robot);
    // The header holds time stamps whose encoded size can change from call to call, so it is left
    // out of the measured size.
    s.clear_header();
    return s.ByteSizeLong();
  };
  char id[32];
  size_t after200 = 0;
  for (int i = 1; i <= 10000; ++i) {
    // Padding to five digits makes each id ten characters long, so the later ids do not enlarge
    // the status by themselves.
    std::snprintf(id, sizeof id, "task-%05d", i);
    sendTasks(*robot, json::array({selfTask(id, json::object())}));
    robot->runCycle();
    ASSERT_EQ(taskStatus(*robot, id), 4) << id;
    // By task 200 the list has passed its limit of 100 kept entries, so any growth after this
    // point means that entries are not being dropped.
    if (i == 200) after200 = statusSize();
  }
  EXPECT_LE(statusSize(), after200);
  // The newest 100 besides the one that was queued when the last was accepted.
  EXPECT_EQ(status(*robot).moves_status().task_status_package().task_status_list_size(),
            SimRobot::KEPT_TASK_STATUS_ENTRIES + 1);
  // A listed id is still refused.
  sendTasks(*robot, json::array({selfTask("task-09950", json::object())}));
  // The list now runs from task-09900 to task-10000, so task-09950 is still known and must not be
  // queued again.
  EXPECT_TRUE(robot->updater().m_tasks.empty());

  // Entries of queued tasks are kept however many there are.
  json many = json::array();
  for (int i = 0; i < 150; ++i) many.push_back(selfTask("queued-" + std::to_string(i), {{"operation", "Wait"}}));
  sendTasks(*robot, many);
  // No cycle runs after the send, so all 150 tasks are still waiting with status 0. Together with
  // the 100 older entries kept, the list holds 250.
  EXPECT_EQ(robot->updater().m_tasks.size(), 150u);
  EXPECT_EQ(taskStatus(*robot, "queued-0"), 0);
  EXPECT_EQ(status(*robot).moves_status().task_status_package().task_status_list_size(),
            150 + SimRobot::KEPT_TASK_STATUS_ENTRIES);
}

TEST_F(SimRobotTest, StartStationIsFoundByInstanceNameOnly) {
  const struct {
    const char* station;
    const char* map;
    double x, y, angle;
    // With nullptr, no line of error level may be logged at all, not even for the unknown map.
    const char* error;
  } cases[] = {
      {"PP21", "floor1.smap", 34.0, 2.0, -1.5708, nullptr},
      {"Pack-1", "floor1.smap", 99999., 99999., 0.0, "Could not find point with instance name: Pack-1"},
      {"", "floor1.smap", 99999., 99999., 0.0, "Empty instance name, setting to (99999.,99999.)"},
      {"PP21", "floor9", 0.0, 0.0, 0.0, nullptr},  // no such map: left where it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.station) + " on " + c.map);
    // The capture is shared by all rows, and the station is looked up while makeRobot runs, so it
    // must be emptied before that call.
    log.clear();
    auto robot = makeRobot(c.station, c.map);
    const auto s = status(*robot);
    EXPECT_EQ(s.localization().x(), c.x);
    EXPECT_EQ(s.localization().y(), c.y);
    EXPECT_EQ(s.localization().angle(), c.angle);
    EXPECT_EQ(log.messages(boost::log::trivial::error).size(), c.error ? 1u : 0u);
    if (c.error) {
      EXPECT_EQ(log.containing(c.error).size(), 1u);
    }
  }
}

// One cycle adds 0.001, so 0.5 becomes 0.501. From 0.9895 the level reaches 0.9905, which is past
// 0.99, and charging ends in that same cycle. A robot already at 0.99 gains nothing and stops
// charging.
TEST_F(SimRobotTest, ChargingReplacesTheStepAndStopsAtTheFullLevel) {
  const struct {
    double level;
    double after;
    bool charging;
  } cases[] = {{0.99, 0.99, false}, {0.5, 0.501, true}, {0.9895, 0.9905, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    auto robot = makeRobot("LM1");
    RobotUpdater& u = robot->updater();
    u.m_battery.set_percetage(c.level);
    u.m_battery.set_is_charging(true);
    sendTasks(*robot, json::array({moveTask("LM1", "LM2", "t1")}));
    robot->runCycle();
    EXPECT_DOUBLE_EQ(u.m_battery.percetage(), c.after);
    EXPECT_EQ(u.m_battery.is_charging(), c.charging);
    // This holds for the rows where charging ends too: the cycle that switches it off is also
    // spent without driving.
    EXPECT_EQ(u.m_localization.x(), 4.0);  // a charging robot does not drive
  }
}

// A finished task costs 0.001, so 0.5 becomes 0.499, while 0.0005 is less than one task's cost and
// ends at exactly 0.
TEST_F(SimRobotTest, FinishedTasksUseBatteryOnlyWhenSwitchedOnAndNeverBelowZero) {
  const struct {
    bool enabled;
    double level;
    double after;
  } cases[] = {{false, 0.5, 0.5}, {true, 0.5, 0.499}, {true, 0.0005, 0.0}};
  for (const auto& c : cases) {
    auto robot = makeRobot("LM1");
    RobotUpdater& u = robot->updater();
    u.m_consumption_enabled = c.enabled;
    u.m_battery.set_percetage(c.level);
    sendTasks(*robot, json::array({selfTask("t", json::object())}));
    robot->runCycle();
    EXPECT_DOUBLE_EQ(u.m_battery.percetage(), c.after) << c.enabled << " " << c.level;
  }
}

}  // namespace
}  // namespace sim_test

namespace sim_test {
namespace {

TEST(RobotUpdaterStart, ContainerCountFromTheSceneIsBoundedByItsDeclaredRange) {
  const struct {
    // Negative counts give no containers, and a huge one such as 2^40 is cut to 100 instead of
    // being built.
    int64_t count;
    size_t containers;
  } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {RobotUpdater::MAX_CONTAINERS, 100}, {int64_t{1} << 40, 100}};
  for (const auto& c : cases) {
    SimRobotInitializer init;
    init.name = "AMR-01";
    init.mapName = "floor1.smap";
    init.numberOfContainers = c.count;
    const RobotUpdater u(init);
    EXPECT_EQ(u.m_containers.size(), c.containers) << c.count;
    // The stored map name has lost its .smap ending.
    EXPECT_EQ(u.m_map_name, "floor1");
    // rbegin must not be dereferenced on an empty map.
    if (c.containers) {
      EXPECT_EQ(u.m_containers.rbegin()->second.container_name(), u.m_containers.rbegin()->first);
    }
  }
}

}  // namespace
}  // namespace sim_test
