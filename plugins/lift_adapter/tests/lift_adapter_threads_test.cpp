// Scene changes while calls run and queue on hoists and lift controllers
// (meant for the AddressSanitizer and ThreadSanitizer builds as well): no
// driver is freed while in use, the replaced drivers' links are closed, and
// afterwards a call still drives the hoist.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lift_adapter_fixture.h"
#include "support/fake_lift_controller.h"

namespace {

using namespace lift_test;
using device_test::FakeLiftController;
using device_test::ModbusTestServer;
using device_test::SceneBuilder;

TEST_F(LiftAdapterFixture, SceneChangesDuringCallsAreClean) {
  ModbusTestServer hoist(hoistMapping());
  ASSERT_TRUE(hoist.start()) << hoist.error();
  hoist.setRegister(Table::HoldingRegisters, 10008, 0x9);  // ready, standing
  FakeLiftController controller(R"({"currentFloor":"1","doorStatus":"OPEN","liftID":"L1"})");
  const auto scene = [&](int n) {
    SceneBuilder s;
    s.lift("H1", liftProperties("127.0.0.1", hoist.port(), "modbus"));
    if (n % 2 == 0) s.lift("L1", liftProperties("127.0.0.1", controller.port(), "tcp"));
    return s;
  };
  // Runs that no hoist ends give up soon, so the queues drain.
  LiftTiming timing = shortTiming();
  timing.runLimit = std::chrono::milliseconds(50);
  start(scene(0), timing);
  ASSERT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.available(); }));
  const auto first = adapter_->hoists();

  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; !done.load(); ++n) {
        caller_.callLift(c == 0 ? "L1" : "H1", std::to_string(n % 4), c == 0 ? 1 + n % 3 : n % 2);
        std::this_thread::yield();
      }
    });
  }
  for (int n = 1; n <= 20; ++n) {
    std::string error;
    ASSERT_TRUE(scene(n).apply(error)) << error;
    // Let the new drivers get some work before the next change.
    const size_t seen = recorder_.lifts().size();
    ASSERT_TRUE(qlm_test::waitUntil([&] { return recorder_.lifts().size() > seen; }));
  }
  done = true;
  for (auto& t : callers) t.join();

  // The first hoist was replaced: its link is closed and stays closed.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0]->connected());
  EXPECT_FALSE(first[0]->connect());

  // The current hoist still runs a call to its end.
  ASSERT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.available(); }, recorder_.lifts().size()));
  // The queue may still be full of the callers' runs, which refuses the
  // call: it is made again until one is taken and runs.
  const size_t from = hoist.requestCount();
  // (7 + 300000) * 10 = 3000070 = 0x2DC706: low word 0xC706.
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    caller_.callLift("H1", "7", 0);
    const auto requests = hoist.requests();
    for (size_t i = from; i < requests.size(); ++i) {
      const auto& r = requests[i];
      if (r.function() == 16 && r.bytes.size() >= 15 && r.bytes[13] == 0xC7 && r.bytes[14] == 0x06) return true;
    }
    return false;
  }));
}

}  // namespace
