// The simulated lift's own cycle beside callers of "CallLift", scene
// changes and a subscriber that calls it from its status call-back (meant
// for the ThreadSanitizer build as well); afterwards it still carries out a
// call.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/sim_device_threads.h"
#include "vyr_sim_lift.h"

namespace {

using namespace sim_device_test;
using device_test::flagProperty;
using device_test::SceneBuilder;
using Lifts = qlm::protocol::vyr::Message_LiftsStatus;

// Puts the running lift cycle under concurrent load and then checks that one more call still takes
// L1 to its target. The three workload lambdas supply the direct or routed calls, the calls made
// from the status call-back and the changing scenes; the lookup here picks one lift out of a
// published status, or gives nullptr if it is absent.
const qlm::protocol::vyr::Message_LiftStatus* find(const Lifts& lifts, const std::string& name) {
  for (const auto& lift : lifts.lifts()) {
    if (lift.name() == name) return &lift;
  }
  return nullptr;
}

TEST(SimLiftThreadsTest, CallsAndSceneChangesRunBesideTheCycle) {
  SimDeviceHarness<VyrSimLift, Lifts> sim("VyrSimLift");
  BesideTheCycle<VyrSimLift, Lifts> run(sim);
  Workload<VyrSimLift> work;
  work.call = [](VyrSimLift& lift, qlm::core::NPlugin* through, int c, int n) {
    // Targets cycle through F0 to F3, shifted by c: for n = 5, c = 0 asks for F1 and c = 1 for F2.
    const std::string target = "F" + std::to_string((n + c) % 4);
    const std::string name = c == 2 ? "nowhere" : "L1";
    if (through) {
      through->callService("VyrSimLift", "CallLift", name, target);
    } else {
      lift.CallSimLift(name, target);
    }
  };
  work.callFromCallback = [](qlm::core::NPlugin& probe, int n) {
    probe.callService("VyrSimLift", "CallLift", std::string("L2"), std::to_string(n % 3));
  };
  work.scene = [](int n) {
    SceneBuilder s;
    // L2 is simulated for even n only, so it comes and goes while the call-back keeps calling it.
    s.lift("L1", {flagProperty("simulate", true), flagProperty("door", true)})
        .lift("L2", {flagProperty("simulate", n % 2 == 0)});
    return s;
  };
  run.run(work);

  ASSERT_TRUE(run.twoMoreStatuses());
  sim.call("CallLift", std::string("L1"), std::string("TOP"));
  // The trip must start before the clock jumps: its start time is taken in the cycle that sets
  // off, so after the jump it would still have its full travel time ahead.
  ASSERT_TRUE(run.twoMoreStatuses());
  sim.setClock(std::chrono::hours(1));
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    const auto all = sim.recorder.lifts();
    const auto* l1 = all.empty() ? nullptr : find(all.back(), "L1");
    return l1 && l1->lift_current_area() == "TOP" && l1->doorstatus() == "OPEN" && l1->lift_state() == 2;
  }));
}

}  // namespace
