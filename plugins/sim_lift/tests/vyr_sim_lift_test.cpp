// The simulated lift on a fixture scene: lifts L1 (simulated, with a door),
// L2 (simulated, no door) and L3 (not simulated). The tests call
// "CallLift" through the framework, run the cycle on a clock they set, and
// read the published status.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/sim_device_harness.h"
#include "vyr_sim_lift.h"

namespace {

using namespace sim_device_test;
using device_test::flagProperty;
using device_test::SceneBuilder;
using device_test::textProperty;
using Lifts = qlm::protocol::vyr::Message_LiftsStatus;
using LiftStatus = qlm::protocol::vyr::Message_LiftStatus;

constexpr const char* kCall = "CallLift";

SceneBuilder fixtureScene(bool simulateL1 = true) {
  SceneBuilder scene;
  scene.lift("L1", {flagProperty("simulate", simulateL1), flagProperty("door", true)})
      .lift("L2", {flagProperty("simulate", true)})
      .lift("L3", {flagProperty("simulate", false), flagProperty("door", true)});
  return scene;
}

// One row of a run: an optional call, then a cycle at `at`, then what L1
// reports.
struct Step {
  const char* target;  // nullptr: no call before the cycle
  Nanos at;
  const char* area;
  uint32_t liftState;
  const char* door;
};

class SimLiftTest : public ::testing::Test {
 protected:
  SimDeviceHarness<VyrSimLift, Lifts> sim{"VyrSimLift"};

  // The last published status of `name`; fails when it is not there.
  LiftStatus last(const std::string& name) {
    const auto all = sim.recorder.lifts();
    if (all.empty()) {
      ADD_FAILURE() << "nothing published";
      return LiftStatus();
    }
    for (const auto& lift : all.back().lifts()) {
      if (lift.name() == name) return lift;
    }
    ADD_FAILURE() << name << " is not in the last status";
    return LiftStatus();
  }

  // The names in the last published status.
  std::vector<std::string> lastNames() {
    std::vector<std::string> names;
    const auto all = sim.recorder.lifts();
    if (all.empty()) return names;
    for (const auto& lift : all.back().lifts()) names.push_back(lift.name());
    std::sort(names.begin(), names.end());
    return names;
  }

  void runSteps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.target) sim.call(kCall, std::string("L1"), std::string(s.target));
      sim.cycleAt(s.at);
      const LiftStatus l1 = last("L1");
      const std::string row = std::string(s.target ? s.target : "-") + " @" + std::to_string(s.at.count()) + "ns";
      EXPECT_EQ(l1.lift_current_area(), s.area) << row;
      EXPECT_EQ(l1.lift_state(), s.liftState) << row;
      EXPECT_EQ(l1.doorstatus(), s.door) << row;
    }
  }
};

TEST_F(SimLiftTest, FirstCycleReportsEverySimulatedLiftIdle) {
  qlm_test::LogCapture log;
  sim.applyScene(fixtureScene());
  sim.cycleAt(1s);

  ASSERT_EQ(sim.recorder.lifts().size(), 1u);
  EXPECT_EQ(lastNames(), (std::vector<std::string>{"L1", "L2"}));
  const LiftStatus l1 = last("L1");
  EXPECT_EQ(l1.lift_current_area(), "");
  EXPECT_EQ(l1.connection_status(), 1u);
  EXPECT_EQ(l1.lift_state(), 1u);
  EXPECT_TRUE(l1.available());
  EXPECT_FALSE(l1.forbidden());
  EXPECT_EQ(l1.doorstatus(), "CLOSE");
  EXPECT_EQ(last("L2").doorstatus(), "");

  EXPECT_EQ(log.containing("[addNewLift][L1|true]").size(), 1u);
  EXPECT_EQ(log.containing("[addNewLift][L2|false]").size(), 1u);
  EXPECT_TRUE(log.containing("[addNewLift][L3").empty());
  EXPECT_EQ(log.containing("initScene Done ").size(), 1u);
  EXPECT_EQ(log.containing("[L1][SimLift|0|1||]").size(), 1u);
  // Each line names the plug-in and the operation that wrote it.
  for (const auto& line : log.lines()) {
    if (line.message == "[L1][SimLift|0|1||]") {
      EXPECT_EQ(line.function, "Lift::run");
      EXPECT_EQ(line.plugin, "VyrSimLift");
    } else if (line.message == "[addNewLift][L1|true]") {
      EXPECT_EQ(line.function, "VyrSimLift::initScene");
      EXPECT_EQ(line.severity, boost::log::trivial::info);
    }
  }

  // A call for the lift that is not simulated moves nothing and shows
  // nowhere; a second cycle does not read the scene again.
  sim.call(kCall, std::string("L3"), std::string("A"));
  sim.cycleAt(5s);
  EXPECT_EQ(lastNames(), (std::vector<std::string>{"L1", "L2"}));
  EXPECT_EQ(log.containing("[L3][CallLift|A]").size(), 1u);
  EXPECT_EQ(log.containing("initScene Done ").size(), 1u);
}

TEST_F(SimLiftTest, TripEndsInTheFirstCycleAfterMoreThanThreeSeconds) {
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  const Nanos t0 = 1s;   // the cycle that starts the trip to A
  const Nanos t1 = 10s;  // the cycle that starts closing the door
  runSteps({
      {"A", t0, "", 1, "CLOSE"},
      {nullptr, t0 + 100ms, "", 1, "CLOSE"},
      {nullptr, t0 + 3000ms, "", 1, "CLOSE"},
      {nullptr, t0 + 3000ms + 999999ns, "", 1, "CLOSE"},
      {nullptr, t0 + 3001ms, "A", 2, "OPEN"},
      {nullptr, t0 + 4s, "A", 2, "OPEN"},
      {"CLOSEDOOR", t1, "A", 1, "OPEN"},
      {nullptr, t1 + 3000ms, "A", 1, "OPEN"},
      {nullptr, t1 + 3001ms, "A", 2, "CLOSE"},
  });
}

// With "SimulationTimeFactor" 5 the lift's three seconds pass in 600 ms of
// the clock; a new factor counts from the next cycle on, so the time already
// gone stays as it was.
TEST_F(SimLiftTest, TimeFactorSpeedsTheTripUpFromTheNextCycleOn) {
  std::string error;
  ASSERT_TRUE(sim.plugin.SimulationTimeFactor.set(5.0, error)) << error;
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  runSteps({
      {"A", 1s, "", 1, "CLOSE"},
      {nullptr, 1600ms, "", 1, "CLOSE"},
      {nullptr, 1601ms, "A", 2, "OPEN"},
      {"CLOSEDOOR", 2s, "A", 1, "OPEN"},
      {nullptr, 2300ms, "A", 1, "OPEN"},  // 1.5 s of the lift's time
  });
  ASSERT_TRUE(sim.plugin.SimulationTimeFactor.set(1.0, error)) << error;
  runSteps({
      {nullptr, 3800ms, "A", 1, "OPEN"},  // + 1.5 s: 3.0 s
      {nullptr, 3801ms, "A", 2, "CLOSE"},
  });
  EXPECT_FALSE(sim.plugin.SimulationTimeFactor.set(0.0, error));
}

TEST_F(SimLiftTest, SameTargetChangesNothingNewTargetRestartsTheTrip) {
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  runSteps({
      // Calling the target of the trip again does not restart it.
      {"A", 1s, "", 1, "CLOSE"},
      {"A", 3s, "", 1, "CLOSE"},
      {nullptr, 4001ms, "A", 2, "OPEN"},
      // Nor does calling it once the lift stands there.
      {"A", 5s, "A", 2, "OPEN"},
      // A new target during a trip starts it again from that cycle.
      {"B", 10s, "A", 1, "OPEN"},
      {"C", 12s, "A", 1, "OPEN"},
      {nullptr, 13001ms, "A", 1, "OPEN"},
      {nullptr, 15000ms, "A", 1, "OPEN"},
      {nullptr, 15001ms, "C", 2, "OPEN"},
      // A call for the area the lift stands at, once its door is closed
      // there, opens it again at once.
      {"CLOSEDOOR", 20s, "C", 1, "OPEN"},
      {nullptr, 23001ms, "C", 2, "CLOSE"},
      {"C", 24s, "C", 2, "OPEN"},
      {nullptr, 30s, "C", 2, "OPEN"},
  });
}

// A robot rides from A to B: the lift is called to A, closes its door, is
// sent to B, opens there and closes again once the robot is out. A robot
// waiting at B then calls it to B, where it already stands: it must open
// there and report itself ready (lift state 2), as often as it is asked.
TEST_F(SimLiftTest, LiftCalledToTheAreaItClosedAtOpensThereAgain) {
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  runSteps({
      {"A", 1s, "", 1, "CLOSE"},
      {nullptr, 4001ms, "A", 2, "OPEN"},
      {"CLOSEDOOR", 5s, "A", 1, "OPEN"},
      {nullptr, 8001ms, "A", 2, "CLOSE"},
      {"B", 9s, "A", 1, "CLOSE"},
      {nullptr, 12001ms, "B", 2, "OPEN"},
      {"CLOSEDOOR", 13s, "B", 1, "OPEN"},
      {nullptr, 16001ms, "B", 2, "CLOSE"},
      {"B", 17s, "B", 2, "OPEN"},
      {nullptr, 18s, "B", 2, "OPEN"},
      {"CLOSEDOOR", 19s, "B", 1, "OPEN"},
      {nullptr, 22001ms, "B", 2, "CLOSE"},
      {"B", 23s, "B", 2, "OPEN"},
  });
  // The lift without a door reports itself ready the same way.
  const std::pair<const char*, Nanos> calls[] = {{"A", 24s}, {"CLOSEDOOR", 28s}, {"A", 32s}};
  for (const auto& [target, at] : calls) {
    sim.call(kCall, std::string("L2"), std::string(target));
    sim.cycleAt(at);
    sim.cycleAt(at + 3001ms);
  }
  const LiftStatus l2 = last("L2");
  EXPECT_EQ(l2.lift_current_area(), "A");
  EXPECT_EQ(l2.lift_state(), 2u);
  EXPECT_EQ(l2.doorstatus(), "");
}

TEST_F(SimLiftTest, SceneChangeResetsEveryLift) {
  qlm_test::LogCapture log;
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  sim.call(kCall, std::string("L1"), std::string("A"));
  sim.call(kCall, std::string("L2"), std::string("B"));
  sim.cycleAt(1s);
  sim.cycleAt(4001ms);
  ASSERT_EQ(last("L1").lift_current_area(), "A");
  ASSERT_EQ(last("L1").doorstatus(), "OPEN");
  ASSERT_EQ(last("L2").lift_current_area(), "B");

  sim.applyScene(fixtureScene());
  sim.cycleAt(5s);
  for (const char* name : {"L1", "L2"}) {
    const LiftStatus lift = last(name);
    EXPECT_EQ(lift.lift_current_area(), "") << name;
    EXPECT_EQ(lift.lift_state(), 1u) << name;
  }
  EXPECT_EQ(last("L1").doorstatus(), "CLOSE");
  EXPECT_EQ(log.containing("[addLift][L1|true]").size(), 1u);
  EXPECT_EQ(log.containing("[addLift][L2|false]").size(), 1u);
  // The commands went with the reset: nothing sets off again.
  sim.cycleAt(10s);
  EXPECT_EQ(last("L1").lift_current_area(), "");
  EXPECT_EQ(last("L1").lift_state(), 1u);
}

TEST_F(SimLiftTest, LiftNoLongerSimulatedOrGoneIsDropped) {
  struct Case {
    const char* what;
    SceneBuilder next;
  };
  SceneBuilder gone;
  gone.lift("L2", {flagProperty("simulate", true)});
  SceneBuilder textFlag;  // "simulate" as text is not a bool: not simulated
  textFlag.lift("L1", {textProperty("simulate", "true")}).lift("L2", {flagProperty("simulate", true)});
  const std::vector<Case> cases = {
      {"simulate turned off", fixtureScene(false)},
      {"left the scene", gone},
      {"simulate as text", textFlag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qlm_test::LogCapture log;
    sim.applyScene(fixtureScene());
    sim.cycleAt(0s);
    sim.call(kCall, std::string("L1"), std::string("A"));
    sim.cycleAt(1s);
    ASSERT_EQ(lastNames(), (std::vector<std::string>{"L1", "L2"}));

    sim.applyScene(c.next);
    sim.cycleAt(2s);
    EXPECT_EQ(lastNames(), (std::vector<std::string>{"L2"}));
    EXPECT_EQ(log.containing("[L1][ lift removed.]").size(), 1u);
    sim.cycleAt(5s);
    EXPECT_EQ(lastNames(), (std::vector<std::string>{"L2"}));
  }
}

TEST_F(SimLiftTest, NothingIsPublishedWithoutSimulatedLifts) {
  SceneBuilder none;
  none.lift("L3", {flagProperty("simulate", false)}).door("D1", {flagProperty("simulate", true)});
  sim.applyScene(none);
  sim.cycleAt(0s);
  sim.cycleAt(1s);
  EXPECT_TRUE(sim.recorder.lifts().empty());

  // Lifts that stop being simulated stop the status too.
  sim.applyScene(fixtureScene());
  sim.cycleAt(2s);
  ASSERT_EQ(sim.recorder.lifts().size(), 1u);
  sim.applyScene(none);
  sim.cycleAt(3s);
  sim.cycleAt(4s);
  EXPECT_EQ(sim.recorder.lifts().size(), 1u);
}

}  // namespace
