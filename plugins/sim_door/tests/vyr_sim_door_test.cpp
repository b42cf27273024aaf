// The simulated door on a fixture scene: doors D1 (simulated) and D2 (not
// simulated). The tests call "CallDoor" through the framework, run the
// cycle on a clock they set, and read the published status.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/sim_device_harness.h"
#include "vyr_sim_door.h"

namespace {

using namespace sim_device_test;
using device_test::flagProperty;
using device_test::SceneBuilder;
using Doors = qlm::protocol::vyr::Message_DoorsStatus;
using DoorStatus = qlm::protocol::vyr::Message_DoorStatus;

constexpr const char* kCall = "CallDoor";

SceneBuilder fixtureScene(bool simulateD1 = true) {
  SceneBuilder scene;
  scene.door("D1", {flagProperty("simulate", simulateD1)}).door("D2", {flagProperty("simulate", false)});
  return scene;
}

// One row of a run: an optional command, then a cycle at `at`, then what D1
// reports.
struct Step {
  bool call;
  int32_t command;
  Nanos at;
  bool doorStatus;
  bool inPlace;
};

class SimDoorTest : public ::testing::Test {
 protected:
  SimDeviceHarness<VyrSimDoor, Doors> sim{"VyrSimDoor"};

  std::vector<DoorStatus> lastDoors() {
    const auto all = sim.recorder.doors();
    if (all.empty()) return {};
    return {all.back().doors().begin(), all.back().doors().end()};
  }

  // The last published status of D1; fails when it is not there.
  DoorStatus d1() {
    for (const auto& door : lastDoors()) {
      if (door.name() == "D1") return door;
    }
    ADD_FAILURE() << "D1 is not in the last status";
    return DoorStatus();
  }

  void runSteps(const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      if (s.call) sim.call(kCall, std::string("D1"), s.command);
      sim.cycleAt(s.at);
      const DoorStatus door = d1();
      const std::string row =
          (s.call ? std::to_string(s.command) : std::string("-")) + " @" + std::to_string(s.at.count()) + "ns";
      EXPECT_EQ(door.door_status(), s.doorStatus) << row;
      EXPECT_EQ(door.in_place(), s.inPlace) << row;
      EXPECT_TRUE(door.connected()) << row;
    }
  }
};

TEST_F(SimDoorTest, NewDoorCarriesOutCloseFirst) {
  qlm_test::LogCapture log;
  sim.applyScene(fixtureScene());
  runSteps({
      {false, 0, 0s, false, false},
      {false, 0, 10s, false, false},
      {false, 0, 10001ms, false, false},
      {false, 0, 60s, false, false},
  });
  const auto doors = lastDoors();
  ASSERT_EQ(doors.size(), 1u);
  EXPECT_FALSE(doors[0].forbidden());
  EXPECT_EQ(log.containing("[addNewDoor][D1]").size(), 1u);
  EXPECT_TRUE(log.containing("[addNewDoor][D2]").empty());
  EXPECT_EQ(log.containing("initScene Done ").size(), 1u);
  EXPECT_EQ(log.containing("[D1][SimDoor|2|false|false]").size(), 2u);
  EXPECT_EQ(log.containing("[D1][SimDoor|4|false|false]").size(), 2u);
  // Each line names the plug-in and the operation that wrote it.
  for (const auto& line : log.lines()) {
    if (line.message == "[D1][SimDoor|2|false|false]") {
      EXPECT_EQ(line.function, "Door::run");
      EXPECT_EQ(line.plugin, "VyrSimDoor");
    } else if (line.message == "[addNewDoor][D1]") {
      EXPECT_EQ(line.function, "VyrSimDoor::initScene");
      EXPECT_EQ(line.severity, boost::log::trivial::info);
    }
  }

  // A command for the door that is not simulated moves nothing and shows
  // nowhere.
  sim.call(kCall, std::string("D2"), 1);
  sim.cycleAt(70s);
  EXPECT_EQ(lastDoors().size(), 1u);
}

TEST_F(SimDoorTest, EachCommandTakesMoreThanTenSeconds) {
  struct Case {
    const char* what;
    int32_t open;
  };
  for (const Case& c : {Case{"1 opens", 1}, Case{"5 opens", 5}, Case{"-1 opens", -1}}) {
    SCOPED_TRACE(c.what);
    qlm_test::LogCapture log;
    sim.applyScene(fixtureScene());
    sim.cycleAt(0s);
    const Nanos t0 = 20s;  // the cycle that starts opening
    const Nanos t1 = 40s;  // the cycle that starts closing
    runSteps({
        {true, c.open, t0, false, false},
        {false, 0, t0 + 10000ms, false, false},
        {false, 0, t0 + 10000ms + 999999ns, false, false},
        {false, 0, t0 + 10001ms, true, true},
        {false, 0, t0 + 15s, true, true},
        // While it closes the door still reports open, not in place.
        {true, 0, t1, true, false},
        {false, 0, t1 + 10000ms, true, false},
        {false, 0, t1 + 10001ms, false, false},
    });
    EXPECT_EQ(log.containing("[D1][CallDoor|D1|" + std::to_string(c.open) + "]").size(), 1u);
  }
}

TEST_F(SimDoorTest, SameCommandChangesNothingNewCommandRestartsTheMove) {
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  runSteps({
      {true, 1, 1s, false, false},
      // The command of the move again does not restart it.
      {true, 1, 5s, false, false},
      {false, 0, 11001ms, true, true},
      // Nor does repeating it once the door is open.
      {true, 1, 12s, true, true},
      {false, 0, 30s, true, true},
      // A new command during a move starts it again from that cycle.
      {true, 0, 40s, true, false},
      {true, 7, 45s, true, false},
      {false, 0, 50001ms, true, false},
      {false, 0, 55000ms, true, false},
      {false, 0, 55001ms, true, true},
  });
}

TEST_F(SimDoorTest, SceneChangeResetsTheDoor) {
  qlm_test::LogCapture log;
  sim.applyScene(fixtureScene());
  sim.cycleAt(0s);
  sim.call(kCall, std::string("D1"), 1);
  sim.cycleAt(1s);
  sim.cycleAt(11001ms);
  ASSERT_TRUE(d1().in_place());

  sim.applyScene(fixtureScene());
  // The reset door carries out close again; the open command is forgotten.
  runSteps({
      {false, 0, 12s, false, false},
      {false, 0, 22001ms, false, false},
  });
  EXPECT_EQ(log.containing("[addDoor][D1]").size(), 1u);
}

TEST_F(SimDoorTest, DoorNoLongerSimulatedOrGoneIsDropped) {
  SceneBuilder gone;
  gone.door("D2", {flagProperty("simulate", false)});
  struct Case {
    const char* what;
    SceneBuilder next;
  };
  for (const Case& c : {Case{"simulate turned off", fixtureScene(false)}, Case{"left the scene", gone}}) {
    SCOPED_TRACE(c.what);
    qlm_test::LogCapture log;
    sim.applyScene(fixtureScene());
    sim.cycleAt(0s);
    sim.call(kCall, std::string("D1"), 1);
    sim.cycleAt(1s);
    const size_t before = sim.recorder.doors().size();

    sim.applyScene(c.next);
    sim.cycleAt(2s);
    sim.cycleAt(20s);
    // Nothing is left to publish.
    EXPECT_EQ(sim.recorder.doors().size(), before);
    EXPECT_EQ(log.containing("[D1][ door removed.]").size(), 1u);
  }
}

}  // namespace
