// The simulated door's own cycle beside callers of "CallDoor", scene
// changes and a subscriber that calls it from its status call-back (meant
// for the ThreadSanitizer build as well); afterwards it still carries out a
// command.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/sim_device_threads.h"
#include "vyr_sim_door.h"

namespace {

using namespace sim_device_test;
using device_test::flagProperty;
using device_test::SceneBuilder;
using Doors = qlm::protocol::vyr::Message_DoorsStatus;

const qlm::protocol::vyr::Message_DoorStatus* find(const Doors& doors, const std::string& name) {
  for (const auto& door : doors.doors()) {
    if (door.name() == name) return &door;
  }
  return nullptr;
}

TEST(SimDoorThreadsTest, CallsAndSceneChangesRunBesideTheCycle) {
  SimDeviceHarness<VyrSimDoor, Doors> sim("VyrSimDoor");
  BesideTheCycle<VyrSimDoor, Doors> run(sim);
  Workload<VyrSimDoor> work;
  work.call = [](VyrSimDoor& door, qlm::core::NPlugin* through, int c, int n) {
    const std::string name = c == 2 ? "nowhere" : "D1";
    const int32_t command = (n + c) % 3;
    if (through) {
      through->callService("VyrSimDoor", "CallDoor", name, command);
    } else {
      door.CallDoor(name, command);
    }
  };
  work.callFromCallback = [](qlm::core::NPlugin& probe, int n) {
    probe.callService("VyrSimDoor", "CallDoor", std::string("D2"), n % 2);
  };
  work.scene = [](int n) {
    SceneBuilder s;
    s.door("D1", {flagProperty("simulate", true)}).door("D2", {flagProperty("simulate", n % 2 == 0)});
    return s;
  };
  run.run(work);

  ASSERT_TRUE(run.twoMoreStatuses());
  sim.call("CallDoor", std::string("D1"), 9);
  ASSERT_TRUE(run.twoMoreStatuses());
  sim.setClock(std::chrono::hours(1));
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    const auto all = sim.recorder.doors();
    const auto* d1 = all.empty() ? nullptr : find(all.back(), "D1");
    return d1 && d1->door_status() && d1->in_place();
  }));
}

}  // namespace
