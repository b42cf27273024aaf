// Robot, lift and door status from the fake fleet over the real topics: the
// statuses the robots hold, the robots' dispatch flags, statuses for unknown
// devices, and the start-up gate.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "utils/logger/logger.h"

namespace dispatcher_test {
namespace {

// Each test begins with an already started dispatcher whose scene holds two robots, one lift and
// one door, and no status has been published yet. What a test publishes on the fleet takes effect
// at the next pass.
class StatusIntakeTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the set-up, and gtest then skips the test body, so no test runs on a
  // half-built scene.
  void SetUp() override {
    SiteBuilder site;
    // Only R1 gets chargeOnly; R2 goes without, so the battery test can compare a robot that has
    // the limit with one that has not.
    site.group("G", {"R1", "R2"}, {{"R1", {intProperty("chargeOnly", 15)}}})
        .lift("Lift-1", {"SM9"})
        .door("Door-1", {"LM1-LM2"});
    for (const char* r : {"R1", "R2"}) {
      site.robotModel(r, robotModelJson("circle"))
          .robotMap("A", r, "m1.smap", MapBuilder("m1").point("LM1", 0, 0).point("LM2", 4, 0).road("LM1", "LM2").text());
    }
    std::string error;
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    ASSERT_TRUE(h.setParam("SleepTime", 1));
    ASSERT_TRUE(h.setParam("AutoLock", false));
    h.startPhase();
  }

  // The status holds this dispatcher's own lock and the scene's map, so a test changes just the
  // detail it is about.
  RobotStatusBuilder ready(const std::string& name) { return RobotStatusBuilder(name).ready(h.identity(), "m1"); }

  DispatcherHarness h;
};

// The cases start from the same ready status or robot and disturb one condition at a time, so a
// wrong flag points to its cause. The control state is 0 when this dispatcher holds the lock, 1
// when another owner does and 2 when nobody does.
TEST_F(StatusIntakeTest, DispatchFlagsFollowTheReportedStatus) {
  struct Case {
    const char* what;
    // Takes the identity as an argument because the lambdas in the table capture nothing; the loop
    // passes it in when it publishes.
    std::function<RobotStatusBuilder(const std::string& identity)> status;
    std::function<void(Robot&)> setUp;
    bool connected;
    int32_t controlState;
    bool notReady;
    bool mapInGroup;
    bool underControl;
  };
  const std::vector<Case> cases = {
      {"ready", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1"); }, nullptr, true, 0, false, true, true},
      {"locked by another owner",
       [](const std::string&) { return RobotStatusBuilder("R1").ready("Quelmar@elsewhere", "m1"); }, nullptr, true, 1,
       false, true, false},
      {"not locked", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1").unlocked(); }, nullptr, true, 2, false, true,
       false},
      {"map of another group", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1").map("m9"); }, nullptr, true, 0, false,
       false, false},
      {"position not confirmed", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1").relocalised(false); }, nullptr, true,
       0, true, true, false},
      {"undispatchable", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1"); },
       [](Robot& r) { r.dispatchable = kUndispatchable; }, true, 0, false, true, false},
      {"undispatchable finishing its orders", [](const std::string& id) { return RobotStatusBuilder("R1").ready(id, "m1"); },
       [](Robot& r) {
         // The robot is not kDispatchable here either, yet the case expects it under control,
         // because finishCurrentOrders is set.
         r.dispatchable = kIgnored;
         r.finishCurrentOrders = true;
       },
       true, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Robot& robot = h.robot("R1");
    // The cases share one robot, so both fields go back to their defaults before the case's own
    // set-up; otherwise a flag set by one case would leak into the next.
    robot.dispatchable = kDispatchable;
    robot.finishCurrentOrders = false;
    if (c.setUp) c.setUp(robot);
    h.fleet.publishRobots({c.status(h.identity())});
    h.pass();
    EXPECT_EQ(robot.connected, c.connected);
    EXPECT_EQ(robot.controlState, c.controlState);
    EXPECT_EQ(robot.notReady, c.notReady);
    EXPECT_EQ(robot.currentMapInGroup, c.mapInGroup);
    EXPECT_EQ(robot.underControl, c.underControl);
  }
}

// The first pass stores a full status. The second report differs in connection and battery and
// carries no lock, so the old battery of 0.8 and the old lock owner show that only the connection
// status was taken over.
TEST_F(StatusIntakeTest, RobotThatCannotConnectKeepsItsLastStatus) {
  h.fleet.publishRobots({ready("R1").battery(0.8).atPoint("LM2")});
  h.pass();
  Robot& robot = h.robot("R1");
  // Filled by hand so that there is something for the next pass to empty.
  robot.command.set_code(3066);
  robot.commandJson = {{"move_task_list", {{{"id", "LM2"}}}}};
  h.fleet.publishRobots({RobotStatusBuilder("R1").connection(2).battery(0.1)});
  h.pass();
  EXPECT_EQ(robot.status.connection_status(), 2u);
  EXPECT_DOUBLE_EQ(robot.status.battery().percetage(), 0.8);
  EXPECT_EQ(robot.status.lock_info().nick_name(), h.identity());
  EXPECT_FALSE(robot.connected);
  EXPECT_FALSE(robot.underControl);
  EXPECT_EQ(h.log.containing("[Text][cannot connect to R1]").size(), 1u);
  // The request slot of the pass was emptied; the body keeps its type.
  EXPECT_EQ(robot.command.code(), 0);
  // An empty JSON object does not equal null, so a body reset to null would fail here.
  EXPECT_EQ(robot.commandJson, nlohmann::json::object());
}

// The comparison covers the whole message, so a field lost on the way in fails the test. The two
// robots report different statuses, which would reveal entries handed to the wrong robot.
TEST_F(StatusIntakeTest, ConnectedRobotHoldsTheWholeReportedStatusEveryPass) {
  using google::protobuf::util::MessageDifferencer;
  const RobotStatusBuilder first = ready("R1").battery(0.8).atPoint("LM2").container("C1", true, "g1").knownTask("t1", 2);
  // Sets no container or known task, unlike the first report, so anything left over from a merge
  // instead of a replacement would show.
  const RobotStatusBuilder second = ready("R1").battery(0.7).onPath("LM1", "LM2", 0.5).pose(1, 2, 0.3).speeds(0.5, 0, 0.1);
  const RobotStatusBuilder other = ready("R2").battery(0.5).errors("[{\"code\":52100}]");
  h.fleet.publishRobots({first, other});
  // The second pass has no new report: it reads the same statuses again.
  for (int pass = 0; pass < 2; ++pass) {
    // If reading used up the kept message, the robots would no longer match at pass 1.
    h.pass();
    EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R1").status, first.build())) << pass;
    EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, other.build())) << pass;
  }
  h.fleet.publishRobots({second, other});
  h.pass();
  EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R1").status, second.build()));
  EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, other.build()));
}

// The limit is a percentage and the reported level a fraction: chargeOnly 15 means 0.15, so 0.1 is
// low and 0.2 is not.
TEST_F(StatusIntakeTest, BatteryBelowChargeOnlyIsLowAndSharedPointsEmptyEveryPass) {
  VyrDispatcher& d = h.dispatcher();
  for (double level : {0.1, 0.2}) {
    // Filled again in each round, since the pass before has emptied both maps and the check would
    // otherwise prove nothing.
    d.m_topology.parkPointShares["R1"] = {1};
    d.m_topology.chargePointShares["R2"] = {2};
    h.fleet.publishRobots({ready("R1").battery(level), ready("R2").battery(level)});
    h.pass();
    EXPECT_EQ(h.robot("R1").lowBattery, level < 0.15) << level;
    EXPECT_FALSE(h.robot("R2").lowBattery) << "a robot without chargeOnly is never low";
    EXPECT_TRUE(d.m_topology.parkPointShares.empty());
    EXPECT_TRUE(d.m_topology.chargePointShares.empty());
  }
}

TEST_F(StatusIntakeTest, StatusesOfUnknownRobotsLiftsAndDoorsAreLoggedAndIgnored) {
  h.fleet.publishRobots({RobotStatusBuilder("R9").connected()});
  // One name is unknown and the other is known but not connected, so both log messages are
  // provoked by a single report; the doors below do the same.
  h.fleet.publishLifts({{"L1", 1}, {"Lift-1", 0}});
  h.fleet.publishDoors({{"D1", true}, {"Door-1", false}});
  h.pass();
  for (const char* text : {"[Text][R9 is not in the scene!!!]", "[Text][lift L1 is not in the scene!!!]",
                           "[Text][doorD1 is not in the scene!!!]", "[Text][cannot connect to Lift-1]",
                           "[Text][cannot connect to Door-1]"}) {
    EXPECT_EQ(h.log.containing(text).size(), 1u) << text;
  }
  // Logging an unknown robot must not create an entry for it.
  EXPECT_EQ(h.dispatcher().m_robots.count("R9"), 0u);
  EXPECT_EQ(h.dispatcher().m_lifts.at("Lift-1").status.name(), "Lift-1");
  EXPECT_EQ(h.dispatcher().m_doors.at("Door-1").status.name(), "Door-1");
}

TEST_F(StatusIntakeTest, StartUpGateHoldsWhileAnUnignoredRobotIsDisconnected) {
  VyrDispatcher& d = h.dispatcher();
  h.robot("R2").dispatchable = kIgnored;  // ignored: never holds the gate
  // Neither builder is told to connect, so R1 alone holds the gate, R2 being ignored.
  h.fleet.publishRobots({RobotStatusBuilder("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_TRUE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "(R1 is dispatchable)");
  EXPECT_EQ(h.log.containing("Z-0.18.4.0329").size(), 0u) << "the robot phase ran behind the gate";

  // Nothing new is published: the last report is read again, and only the changed dispatch flag
  // alters the text. An undispatchable robot still holds the gate.
  h.robot("R1").dispatchable = kUndispatchable;
  h.pass();
  EXPECT_EQ(d.m_disconnect_text, "(R1 is unignore and undispatchable)");

  h.fleet.publishRobots({ready("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_FALSE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "");
  // The log is not cleared in this test, so a count of one means the robot phase ran for the first
  // time in this pass.
  EXPECT_EQ(h.log.containing("Z-0.18.4.0329").size(), 1u);

  // Once open the gate stays open.
  h.fleet.publishRobots({RobotStatusBuilder("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_FALSE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "");
}

// The intake as it was before the subscriber handed its message over: the
// last message copied out on every pass, new or not, and each connected
// robot's entry swapped in. The reference of the test below.
void readAsBefore(std::map<std::string, Robot>& robots, qlm::protocol::vyr::Message_RobotsStatus statuses) {
  // Logs under the name of the dispatcher's own reader, because the comparison includes the
  // function name.
  const char* function = "VyrDispatcher::readRobotStatuses";
  for (auto& status : *statuses.mutable_robots_status()) {
    auto it = robots.find(status.uuid());
    if (it == robots.end()) {
      QLM_LOG_FN(warning, function, std::string("Text"), status.uuid() + " is not in the scene!!!");
      continue;
    }
    Robot& robot = it->second;
    if (status.connection_status() == 1) {
      // The swap leaves the robot's old status in the by-value copy, which goes away on return, so
      // the caller's message stays whole for the next reread. For a robot named twice, the later
      // connected entry wins.
      robot.status.Swap(&status);
      robot.updateRobotToPoPos();
    } else {
      robot.status.set_connection_status(status.connection_status());
      QLM_LOG_FN(warning, function, std::string("Text"), "cannot connect to " + robot.name);
    }
  }
}

// What reading the statuses leaves in a robot and says in the log.
struct ReadOutcome {
  // One text per robot, in the order of the map's keys, so two outcomes can be compared entry by
  // entry.
  std::vector<std::string> robots;
  std::vector<std::string> log;
  bool operator==(const ReadOutcome& other) const { return robots == other.robots && log == other.log; }
};

// Covers the raw status and the values derived from it, so a read that stores the message but
// skips the position update is noticed too.
std::string robotState(const Robot& r) {
  std::string s = r.name + " " + r.status.ShortDebugString() + " at " + std::to_string(r.x) + "," +
                  std::to_string(r.y) + "," + std::to_string(r.theta) + " map " + r.currentMap + " positions";
  for (const auto& p : r.topoPositions) {
    s += " " + std::to_string(p.sourceId) + "-" + std::to_string(p.targetId) + "@" + std::to_string(p.percentage);
  }
  s += " away " + std::to_string(r.awayFromPath) + " still " + std::to_string(r.stationary) + " blocked " +
       std::to_string(r.blocked) + " slowed " + std::to_string(r.slowed) + " errors " +
       std::to_string(r.hasRobotErrors) + " factor " + std::to_string(r.pathCostFactor) + " pending " +
       std::to_string(r.clearTaskListPending) + " containers " + std::to_string(r.containers.size());
  return s;
}

ReadOutcome outcome(const std::map<std::string, Robot>& robots, const qlm_test::LogCapture& log) {
  ReadOutcome o;
  for (const auto& r : robots) o.robots.push_back(robotState(r.second));
  for (const auto& line : log.lines()) {
    // The steps after the read (the dispatch flags, lifts and doors).
    if (line.function == "VyrDispatcher::updateRobotFlags" || line.function == "VyrDispatcher::readDeviceStatuses")
      continue;
    o.log.push_back(std::to_string(line.severity) + "|" + line.function + "|" + line.message);
  }
  return o;
}

// Passes with and without new statuses, the messages drawn at random (known
// and unknown uuids, connected or not, a robot named twice now and then):
// after every read each robot is as the copying intake left its own copy of
// the robots, and the log says the same.
TEST_F(StatusIntakeTest, TakenStatusesLeaveRobotsAsCopiedStatusesDid) {
  VyrDispatcher& d = h.dispatcher();
  // Copied before any status is read, so both sets of robots start out equal.
  std::map<std::string, Robot> reference = d.m_robots;
  // The fixed seed repeats the sequence from run to run. Another standard library may draw
  // differently, which is harmless, as both sides read the same messages.
  std::mt19937 random(7);
  auto draw = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::vector<std::string> uuids = {"R1", "R2", "R9"};
  qlm::protocol::vyr::Message_RobotsStatus last;
  int rereads = 0;
  int twice = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Step 0 never publishes, so the read before any message is covered as well. Later steps
    // publish about half the time.
    if (step > 0 && draw(2) == 0) {
      std::vector<RobotStatusBuilder> robots;
      std::vector<int> named;
      // Gives 0 to 4 entries, so an empty report is also among the messages.
      for (int i = draw(5); i > 0; --i) {
        const int which = draw(3);
        RobotStatusBuilder r = RobotStatusBuilder(uuids[which]).ready(h.identity(), "m1").battery(draw(100) / 100.0);
        switch (draw(3)) {
          case 0: r.atPoint(draw(2) ? "LM1" : "LM2"); break;
          case 1: r.onPath("LM1", "LM2", draw(10) / 10.0).taskStatus(2); break;
          default: r.pose(draw(50) / 10.0, draw(3) / 10.0, 0).speeds(draw(2) * 0.5, 0, 0); break;
        }
        if (draw(4) == 0) r.connection(2);
        if (draw(5) == 0) r.hindered(draw(2), draw(2));
        robots.push_back(r);
        // Counted before the robot is added, or it would count itself. R9 is left out, having no
        // entry that could be replaced.
        if (which < 2 && std::count(named.begin(), named.end(), which)) ++twice;
        named.push_back(which);
      }
      h.fleet.publishRobots(robots);
      last.Clear();
      for (const auto& r : robots) *last.add_robots_status() = r.build();
    } else {
      ++rereads;
    }
    // Both readers write to the same log, so it is cleared before each one.
    h.log.clear();
    d.updateRobotStatus();
    const ReadOutcome taken = outcome(d.m_robots, h.log);
    h.log.clear();
    readAsBefore(reference, last);
    const ReadOutcome copied = outcome(reference, h.log);
    // Stops at the first difference, since later steps would only carry it along.
    ASSERT_EQ(taken.robots, copied.robots);
    ASSERT_EQ(taken.log, copied.log);
  }
  // Guards against a draw that hardly reaches the cases of interest; about 200 of the 400 steps
  // should be rereads.
  EXPECT_GT(rereads, 100);
  EXPECT_GT(twice, 10);
}

// A pass with no new statuses reads the last ones again against the robots
// the scene has now: a robot that left is a uuid not in the scene, and one
// that came back takes its entry.
TEST_F(StatusIntakeTest, StatusesReadAgainFollowTheRobotsOfTheScene) {
  using google::protobuf::util::MessageDifferencer;
  auto siteWith = [](const std::vector<std::string>& robots) {
    SiteBuilder site;
    site.group("G", robots);
    for (const auto& r : robots) {
      site.robotModel(r, robotModelJson("circle"))
          .robotMap("A", r, "m1.smap", MapBuilder("m1").point("LM1", 0, 0).point("LM2", 4, 0).road("LM1", "LM2").text());
    }
    return site.archive();
  };
  const RobotStatusBuilder second = ready("R2").battery(0.6).onPath("LM1", "LM2", 0.5).taskStatus(2);
  h.fleet.publishRobots({ready("R1").atPoint("LM2"), second});
  h.pass();
  ASSERT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, second.build()));

  std::string error;
  // No status is published after this, so the passes below work from the one report sent at the
  // start.
  ASSERT_TRUE(h.setScene(siteWith({"R1"}), error)) << error;
  h.log.clear();
  h.pass();
  ASSERT_EQ(h.dispatcher().m_robots.count("R2"), 0u);
  EXPECT_EQ(h.log.containing("[Text][R2 is not in the scene!!!]").size(), 1u);

  ASSERT_TRUE(h.setScene(siteWith({"R1", "R2"}), error)) << error;
  h.log.clear();
  h.pass();
  EXPECT_EQ(h.log.containing("[Text][R2 is not in the scene!!!]").size(), 0u);
  // The robot is looked up by name again, because its earlier entry was removed with the scene
  // change and a kept reference would dangle.
  EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, second.build()));
  EXPECT_TRUE(h.robot("R2").connected);
  EXPECT_EQ(h.robot("R2").topoPositions.size(), 1u);
}

}  // namespace
}  // namespace dispatcher_test
