// Robot, lift and door status from the fake fleet over the real topics: the
// statuses the robots hold, the robots' dispatch flags, statuses for unknown
// devices, and the start-up gate.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {
namespace {

class StatusIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SiteBuilder site;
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

  RobotStatusBuilder ready(const std::string& name) { return RobotStatusBuilder(name).ready(h.identity(), "m1"); }

  DispatcherHarness h;
};

TEST_F(StatusIntakeTest, DispatchFlagsFollowTheReportedStatus) {
  struct Case {
    const char* what;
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
         r.dispatchable = kIgnored;
         r.finishCurrentOrders = true;
       },
       true, 0, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Robot& robot = h.robot("R1");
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

TEST_F(StatusIntakeTest, RobotThatCannotConnectKeepsItsLastStatus) {
  h.fleet.publishRobots({ready("R1").battery(0.8).atPoint("LM2")});
  h.pass();
  Robot& robot = h.robot("R1");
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
  EXPECT_EQ(robot.commandJson, nlohmann::json::object());
}

TEST_F(StatusIntakeTest, ConnectedRobotHoldsTheWholeReportedStatusEveryPass) {
  using google::protobuf::util::MessageDifferencer;
  const RobotStatusBuilder first = ready("R1").battery(0.8).atPoint("LM2").container("C1", true, "g1").knownTask("t1", 2);
  const RobotStatusBuilder second = ready("R1").battery(0.7).onPath("LM1", "LM2", 0.5).pose(1, 2, 0.3).speeds(0.5, 0, 0.1);
  const RobotStatusBuilder other = ready("R2").battery(0.5).errors("[{\"code\":52100}]");
  h.fleet.publishRobots({first, other});
  // The second pass has no new report: it reads the same statuses again.
  for (int pass = 0; pass < 2; ++pass) {
    h.pass();
    EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R1").status, first.build())) << pass;
    EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, other.build())) << pass;
  }
  h.fleet.publishRobots({second, other});
  h.pass();
  EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R1").status, second.build()));
  EXPECT_TRUE(MessageDifferencer::Equals(h.robot("R2").status, other.build()));
}

TEST_F(StatusIntakeTest, BatteryBelowChargeOnlyIsLowAndSharedPointsEmptyEveryPass) {
  VyrDispatcher& d = h.dispatcher();
  for (double level : {0.1, 0.2}) {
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
  h.fleet.publishLifts({{"L1", 1}, {"Lift-1", 0}});
  h.fleet.publishDoors({{"D1", true}, {"Door-1", false}});
  h.pass();
  for (const char* text : {"[Text][R9 is not in the scene!!!]", "[Text][lift L1 is not in the scene!!!]",
                           "[Text][doorD1 is not in the scene!!!]", "[Text][cannot connect to Lift-1]",
                           "[Text][cannot connect to Door-1]"}) {
    EXPECT_EQ(h.log.containing(text).size(), 1u) << text;
  }
  EXPECT_EQ(h.dispatcher().m_robots.count("R9"), 0u);
  EXPECT_EQ(h.dispatcher().m_lifts.at("Lift-1").status.name(), "Lift-1");
  EXPECT_EQ(h.dispatcher().m_doors.at("Door-1").status.name(), "Door-1");
}

TEST_F(StatusIntakeTest, StartUpGateHoldsWhileAnUnignoredRobotIsDisconnected) {
  VyrDispatcher& d = h.dispatcher();
  h.robot("R2").dispatchable = kIgnored;  // ignored: never holds the gate
  h.fleet.publishRobots({RobotStatusBuilder("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_TRUE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "(R1 is dispatchable)");
  EXPECT_EQ(h.log.containing("Z-0.18.4.0329").size(), 0u) << "the robot phase ran behind the gate";

  h.robot("R1").dispatchable = kUndispatchable;
  h.pass();
  EXPECT_EQ(d.m_disconnect_text, "(R1 is unignore and undispatchable)");

  h.fleet.publishRobots({ready("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_FALSE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "");
  EXPECT_EQ(h.log.containing("Z-0.18.4.0329").size(), 1u);

  // Once open the gate stays open.
  h.fleet.publishRobots({RobotStatusBuilder("R1"), RobotStatusBuilder("R2")});
  h.pass();
  EXPECT_FALSE(d.m_reboot_disconnect);
  EXPECT_EQ(d.m_disconnect_text, "");
}

}  // namespace
}  // namespace dispatcher_test
