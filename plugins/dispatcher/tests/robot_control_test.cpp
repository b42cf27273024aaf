// Robot control as the capture plug-in receives it over the real command
// topic: the immediate requests, the robot flags they set, the dispatchable
// statuses stored in orders.sqlite, pausing in a mutex region, and the
// status intake's automatic lock and renewed pause.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "command_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

// Drives the dispatcher in two ways, by calling its control methods directly or by publishing
// robot statuses and running a pass, then compares what came out. Commands are read back from the
// capture, flags from the robot objects and stored statuses from the database. The fixture has no
// members of its own and works on what CommandSite brings. Captured commands pile up between
// steps, so a test that counts them clears the capture just before the step it measures.
class RobotControlTest : public ::testing::Test, public CommandSite {};

TEST_F(RobotControlTest, EachRequestIsPublishedAloneByteForByteForKnownAndUnknownRobots) {
  // Zero-filled and offered one byte short, so the name stays terminated even if gethostname cuts
  // it off without writing a terminator.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  // Compared as text, not as parsed JSON: a space or another quoting in the sent command would
  // fail. On a host named h1 the value ends in @h1.
  const std::string nickName = std::string(R"({"nick_name":"Quelmar@)") + host + "\"}";
  struct Case {
    const char* what;
    void (VyrDispatcher::*operation)(const std::string&);
    int32_t port;
    int32_t code;
    std::string cmd;
    const char* logText;
  };
  const std::vector<Case> cases = {
      {"lock", &VyrDispatcher::setLock, 19207, 4005, nickName, "robot_config_lock_req"},
      {"unlock", &VyrDispatcher::setUnLock, 19207, 4006, "", "robot_config_unlock_req"},
      {"confirm location", &VyrDispatcher::reLocConfirm, 19205, 2003, nickName, "robot_control_comfirmloc_req"},
      {"pause", &VyrDispatcher::gotoSitePause, 19206, 3001, "", "robot_task_pause_req"},
      {"resume", &VyrDispatcher::gotoSiteResume, 19206, 3002, "", "robot_task_resume_req"},
      {"cancel", &VyrDispatcher::gotoSiteCancel, 19206, 3003, "", "robot_task_cancel_req"},
      {"clear target list", &VyrDispatcher::clearQLMTaskList, 19206, 3067, "", "robot_task_cleartargetlist_req"},
      {"clear errors", &VyrDispatcher::clearRobotAllError, 19207, 4009, "", "robot_config_clearallerrors_req"},
  };
  for (const auto& c : cases) {
    // R9 is not a robot of the site; the request must still go out under its name.
    for (const std::string robot : {"R1", "R9"}) {
      SCOPED_TRACE(std::string(c.what) + " " + robot);
      h.capture.clear();
      h.log.clear();
      (d().*c.operation)(robot);
      const auto messages = h.capture.commands();
      ASSERT_EQ(messages.size(), 1u);
      // Together with the check above this rules out both a second message and several commands
      // batched into one.
      ASSERT_EQ(messages[0].robot_cmds_size(), 1);
      const auto& command = messages[0].robot_cmds(0);
      EXPECT_EQ(command.uuid(), robot);
      EXPECT_EQ(command.name(), "");
      EXPECT_EQ(command.port(), c.port);
      EXPECT_EQ(command.code(), c.code);
      EXPECT_EQ(command.cmd(), c.cmd);
      EXPECT_EQ(h.log.containing(std::string("[Text][") + c.logText + "]").size(), 1u);
    }
  }
}

TEST_F(RobotControlTest, RequestsSetTheRobotFlagsOnlyWhereTheyApply) {
  Robot& r1 = h.robot("R1");
  // This case must come before the one that sets lockRequested, because nothing in between resets
  // the flag.
  r1.controlState = kLockedByThis;
  d().setLock("R1");
  EXPECT_FALSE(r1.lockRequested) << "already locked by this dispatcher";
  r1.controlState = kLockedByOther;
  d().setLock("R1");
  EXPECT_TRUE(r1.lockRequested);
  d().gotoSitePause("R1");
  EXPECT_TRUE(r1.paused);
  d().gotoSiteResume("R1");
  EXPECT_FALSE(r1.paused);
  // A pause for an unknown robot must not spill over to a known one.
  d().gotoSitePause("R9");
  EXPECT_FALSE(h.robot("R2").paused);
}

TEST_F(RobotControlTest, DispatchableStatusesAreSetAndStored) {
  struct Case {
    const char* what;
    std::function<void(VyrDispatcher&)> call;
    int32_t status;
    bool finishCurrentOrders;
    bool error52106;
  };
  // The rows build on each other, so their order matters: "dispatchable after ignored" has to
  // bring status 2 back to 0 and finishCurrentOrders from true to false.
  const std::vector<Case> cases = {
      {"undispatchable", [](VyrDispatcher& d) { d.setUndispatchable("R1", false); }, 1, false, true},
      {"undispatchable finishing", [](VyrDispatcher& d) { d.setUndispatchable("R1", true); }, 1, true, true},
      {"ignored finishing", [](VyrDispatcher& d) { d.setIgnore("R1", true); }, 2, true, false},
      {"dispatchable after ignored", [](VyrDispatcher& d) { d.setDispatchable("R1"); }, 0, false, false},
      {"ignored", [](VyrDispatcher& d) { d.setIgnore("R1", false); }, 2, false, false},
  };
  Robot& r1 = h.robot("R1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, 52106 left by an earlier row would still be counted in the rows that expect
    // none.
    r1.errorCodes.clear();
    c.call(d());
    EXPECT_EQ(r1.dispatchable, c.status);
    EXPECT_EQ(r1.finishCurrentOrders, c.finishCurrentOrders);
    EXPECT_EQ(r1.errorCodes.count(52106) == 1, c.error52106);
    // Read straight after the call, so the status must already be stored when the call returns.
    auto stored = qlm::utils::db::dispatcherStorage().getRobot("R1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dispatchable, c.status);
  }
  d().setUndispatchable("R9", false);
  // An unknown robot gets no stored row, yet the request is logged, with false written as 0.
  EXPECT_FALSE(qlm::utils::db::dispatcherStorage().getRobot("R9"));
  EXPECT_EQ(h.log.containing("[Text][setUndispatchable R9 0]").size(), 1u);
}

TEST_F(RobotControlTest, RobotsInARegionArePausedAndResumedEachInItsOwnMessage) {
  h.robot("R1").x = 0;
  h.robot("R1").y = 0;
  h.robot("R2").x = 5.3;  // the footprint reaches into the region
  h.robot("R2").y = 0;
  h.robot("R3").x = 20;
  h.robot("R3").y = 0;
  d().pauseRobotsInBlock("nowhere");
  EXPECT_TRUE(h.capture.commands().empty());
  d().pauseRobotsInBlock("MR");
  const auto messages = h.capture.commands();
  ASSERT_EQ(messages.size(), 2u);
  // The vector comparison fixes the order too, R1 before R2.
  EXPECT_EQ(sentCodes(), (std::vector<std::string>{"R1:3001", "R2:3001"}));
  EXPECT_TRUE(h.robot("R1").paused && h.robot("R2").paused);
  EXPECT_FALSE(h.robot("R3").paused);
  h.capture.clear();
  d().resumeRobotsInBlock("MR");
  EXPECT_EQ(sentCodes(), (std::vector<std::string>{"R1:3002", "R2:3002"}));
  EXPECT_FALSE(h.robot("R1").paused || h.robot("R2").paused);
}

TEST_F(RobotControlTest, AutoLockAsksUntilTheRobotReportsItselfLockedAndNeverTakesAnotherOwnersRobot) {
  ASSERT_TRUE(h.setParam("AutoLock", true));
  // The request is repeated in each pass although lockRequested is already set. R2 has another
  // owner and R3 is unlocked but not built as ready, so neither is asked.
  for (int pass = 0; pass < 3; ++pass) {
    h.capture.clear();
    h.fleet.publishRobots({ready("R1").unlocked(), RobotStatusBuilder("R2").ready("Quelmar@elsewhere", "m1"),
                           RobotStatusBuilder("R3").unlocked()});
    h.pass();
    EXPECT_EQ(sentCodes(), (std::vector<std::string>{"R1:4005"})) << "pass " << pass;
    EXPECT_TRUE(h.robot("R1").lockRequested);
  }
  h.capture.clear();
  // R1 now reports the lock, which ends the requests.
  h.fleet.publishRobots({ready("R1"), RobotStatusBuilder("R2").ready("Quelmar@elsewhere", "m1")});
  h.pass();
  EXPECT_TRUE(sentCodes().empty());
  EXPECT_TRUE(h.robot("R1").underControl);
  EXPECT_FALSE(h.robot("R1").lockRequested) << "cleared once under control";
}

TEST_F(RobotControlTest, PausedRobotReportingARunningTaskIsPausedAgain) {
  // Called once for both statuses: the flag stays set, so only the reported status decides. Status
  // 2 brings 3001 again, status 4 sends nothing.
  d().gotoSitePause("R1");
  for (int32_t taskStatus : {2, 4}) {
    // Also drops the 3001 sent by the pause call itself.
    h.capture.clear();
    h.fleet.publishRobots({ready("R1").taskStatus(taskStatus)});
    h.pass();
    EXPECT_EQ(sentCodes(), taskStatus == 2 ? std::vector<std::string>{"R1:3001"} : std::vector<std::string>{})
        << taskStatus;
  }
}

}  // namespace
}  // namespace dispatcher_test
