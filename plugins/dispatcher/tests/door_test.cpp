// Doors on a robot's way: which step passes the door, the window cut before
// a door that is not open, each robot's request, and the open and close
// calls to the door's plug-in, with the door status published as the
// device plug-ins publish it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/device_site.h"

namespace dispatcher_test {
namespace {

using Calls = std::vector<std::string>;

// Drives one door through a pass by hand: the door's reported state is published, modifyTask cuts
// a robot's window and stores its request, and a run turns the requests into calls to the plug-in.
// The order matters, because publishing the state also turns an open request back to 0, so a robot
// has to ask again after each report and before the run. Time comes from a fake clock, which the
// tests move past the 2 s gap between calls whenever a call should be possible.
class DoorTest : public DeviceSiteTest {
 protected:
  void SetUp() override {
    DeviceSiteTest::SetUp();
    // Calls are allowed from the first pass on.
    h.clock.advanceMs(2001);
  }

  // R1's request for D1 after its executor passed `tasks` with the first
  // `windowSize` of them as window; the window is left in `window`.
  int32_t ask(const std::vector<RobotMoveTask>& tasks, size_t windowSize, std::vector<RobotMoveTask>& window,
              const std::string& robot = "R1") {
    std::vector<RobotMoveTask> all = tasks;
    // windowSize must not exceed the number of steps, which is one less than the points of the
    // route: LM3, LM4, LM5 gives 2.
    window.assign(tasks.begin(), tasks.begin() + static_cast<long>(windowSize));
    door("D1").modifyTask("G", robot, all, window);
    // at() throws if the door holds no request for the robot, so this helper suits only robots the
    // door knows.
    return door("D1").requests.at(robot);
  }
};

TEST_F(DoorTest, StepThroughTheDoorCutsTheWindowAndSetsTheRequest) {
  struct Case {
    const char* what;
    std::vector<std::string> route;
    size_t window;
    bool open;
    double openDoorDist;
    size_t windowAfter;
    // 1 asks for the door to be open, 0 means no request at present, 2 means the robot has never
    // had this door on its way.
    int32_t request;
  };
  // The distance adds up the steps between the current one and the door step. From LM1 only LM2 to
  // LM3 counts, 3 m: with OpenDoorDist 3 the strict comparison fails and the request is 0, with
  // 3.5 it is 1. The window is cut to 2 steps either way.
  const Case cases[] = {
      {"current step through the closed door", {"LM3", "LM4", "LM5"}, 2, false, 10, 0, 1},
      {"current step through the open door", {"LM3", "LM4", "LM5"}, 2, true, 10, 2, 1},
      {"door path driven in reverse", {"LM5", "LM4", "LM3", "LM2"}, 3, false, 10, 1, 1},
      {"next step: the current one is not counted", {"LM2", "LM3", "LM4"}, 2, false, 0.5, 1, 1},
      {"distance equal to OpenDoorDist", {"LM1", "LM2", "LM3", "LM4"}, 3, false, 3, 2, 0},
      {"distance below OpenDoorDist", {"LM1", "LM2", "LM3", "LM4"}, 3, false, 3.5, 2, 1},
      {"door step beyond the window", {"LM1", "LM2", "LM3", "LM4"}, 2, false, 10, 2, 1},
      {"no door on the way keeps a robot that never had it", {"LM1", "LM2", "LM3"}, 2, false, 10, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(h.setParam("OpenDoorDist", c.openDoorDist));
    // Puts the requests back to 2. Otherwise the last case would find the 0 left over from the
    // case before it.
    door("D1").resetRobots();
    reportDoor("D1", c.open);
    std::vector<RobotMoveTask> window;
    EXPECT_EQ(ask(route(c.route), c.window, window), c.request);
    EXPECT_EQ(window.size(), c.windowAfter);
  }
}

// The wait is recorded only when the cut leaves an empty window. Starting at LM3 the door step is
// the first and 0 steps remain; starting at LM2 one step remains, so the robot still drives and
// waits for nothing.
TEST_F(DoorTest, RobotLeftWithNothingToDriveWaitsForTheDoor) {
  WaitForGraph& graph = h.dispatcher().m_wait_for;
  const WaitEdge waitsForDoor{"R1", "D1", true, WaitEdge::DOOR, "D1", ""};
  struct Case {
    const char* what;
    std::vector<std::string> route;
    size_t window;
    bool open;
    std::vector<WaitEdge> waits;
  };
  const Case cases[] = {
      {"current step through the closed door", {"LM3", "LM4", "LM5"}, 2, false, {waitsForDoor}},
      {"current step through the open door", {"LM3", "LM4", "LM5"}, 2, true, {}},
      {"the step before the door is still to drive", {"LM2", "LM3", "LM4"}, 2, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    graph.clear();
    reportDoor("D1", c.open);
    std::vector<RobotMoveTask> window;
    ask(route(c.route), c.window, window);
    EXPECT_EQ(graph.edges(), c.waits);
  }
  // The door waits for no robot: no circular wait however the robots wait.
  graph.add({"R2", "R1", false, WaitEdge::OCCUPIED_PATH, "", ""});
  EXPECT_TRUE(graph.findCycles().empty());
}

TEST_F(DoorTest, RobotOfAGroupWithoutRoadsIsNeitherCutNorRecorded) {
  std::vector<RobotMoveTask> tasks = route({"LM3", "LM4"});
  std::vector<RobotMoveTask> window = tasks;
  // Called directly because the helper would throw here: no request is stored for R9.
  door("D1").modifyTask("NoSuchGroup", "R9", tasks, window);
  EXPECT_EQ(window.size(), 1u);
  EXPECT_EQ(door("D1").requests.count("R9"), 0u);
}

TEST_F(DoorTest, RequestsLiveFromOneSceneLoadToTheNextAndAreClearedEveryPass) {
  EXPECT_EQ(door("D1").requests, (std::map<std::string, int32_t>{{"R1", 2}, {"R2", 2}}));
  std::vector<RobotMoveTask> window;
  ask(route({"LM3", "LM4"}), 1, window);
  reportDoor("D1", false);
  EXPECT_EQ(door("D1").requests, (std::map<std::string, int32_t>{{"R1", 0}, {"R2", 2}}))
      << "an open request becomes 0, one never made stays 2";
}

TEST_F(DoorTest, OneRobotAskingOpensTheDoorAndItIsNeverClosedInThatPass) {
  reportDoor("D1", false);
  std::vector<RobotMoveTask> window;
  ASSERT_EQ(ask(route({"LM3", "LM4"}), 1, window, "R1"), 1);
  // R2 has the door on its way but gets 0, which must not outweigh R1's 1 when the door runs.
  ASSERT_EQ(ask(route({"LM1", "LM2", "LM3", "LM4"}, 10.0), 3, window, "R2"), 0) << "10 m away: not yet";
  h.dispatcher().runDoor();
  EXPECT_EQ(takeCalls(), (Calls{"VyrProxy:CallDoor(D1,1)"}));

  // Open now, still asked for: nothing, however long it stays so.
  for (int pass = 0; pass < 3; ++pass) {
    // More than 2 s each time, so the missing calls come from the door being open already and not
    // from the gap between calls.
    h.clock.advanceMs(2500);
    reportDoor("D1", true);
    ask(route({"LM3", "LM4"}), 1, window, "R1");
    h.dispatcher().runDoor();
  }
  EXPECT_EQ(takeCalls(), Calls{});

  // Nobody asks any more: closed.
  h.clock.advanceMs(2500);
  // The report clears R1's request and nobody asks again, so the run finds no 1 and closes the
  // door.
  reportDoor("D1", true);
  h.dispatcher().runDoor();
  EXPECT_EQ(takeCalls(), (Calls{"VyrProxy:CallDoor(D1,0)"}));
}

TEST_F(DoorTest, CallsAreAtLeastTwoSecondsApartWhileTheDoorReportsClosed) {
  std::vector<RobotMoveTask> window;
  const auto passAfter = [&](int64_t ms) {
    h.clock.advanceMs(ms);
    reportDoor("D1", false);
    ask(route({"LM3", "LM4"}), 1, window);
    h.dispatcher().runDoor();
    return takeCalls().size();
  };
  EXPECT_EQ(passAfter(0), 1u);
  EXPECT_EQ(passAfter(1000), 0u);
  EXPECT_EQ(passAfter(1000), 0u) << "exactly 2 s is not more than 2 s";
  // The gap counts from the last call sent, not from the refused passes: 1000 + 1000 + 1 = 2001
  // ms.
  EXPECT_EQ(passAfter(1), 1u);
  EXPECT_EQ(passAfter(1999), 0u);
  EXPECT_EQ(passAfter(2), 1u);
}

TEST_F(DoorTest, DoorWithoutRobotsEnteredNeverCalls) {
  Door lone;
  lone.dispatcher = &h.dispatcher();
  lone.name = "D9";
  h.clock.advanceMs(5000);
  lone.run();
  // An open door that nobody asks for is normally closed, but with no robots entered even this
  // state leads to no call.
  lone.status.set_door_status(true);
  lone.run();
  EXPECT_EQ(takeCalls(), Calls{});
  EXPECT_TRUE(lone.canCall()) << "no call used up the gate";
}

TEST_F(DoorTest, SimulatedDoorCallsTheSimulatedDoorPlugin) {
  struct Case {
    const char* door;
    std::vector<std::string> route;
    Calls open;
    Calls close;
  };
  const Case cases[] = {
      {"D1", {"LM3", "LM4"}, {"VyrProxy:CallDoor(D1,1)"}, {"VyrProxy:CallDoor(D1,0)"}},
      {"D2", {"LM7", "LM8"}, {"VyrSimDoor:CallDoor(D2,1)"}, {"VyrSimDoor:CallDoor(D2,0)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.door);
    Door& d = door(c.door);
    reportDoor(c.door, false);
    std::vector<RobotMoveTask> tasks = route(c.route);
    std::vector<RobotMoveTask> window = tasks;
    // The request goes straight to the door under test, since the helper always uses D1.
    d.modifyTask("G", "R1", tasks, window);
    d.run();
    EXPECT_EQ(takeCalls(), c.open);
    // Without this step the close call would fall within 2 s of the open call and be held back.
    h.clock.advanceMs(2001);
    reportDoor(c.door, true);
    d.run();
    EXPECT_EQ(takeCalls(), c.close);
  }
}

}  // namespace
}  // namespace dispatcher_test
