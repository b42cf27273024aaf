// Scene changes while "CallDoor" calls run and the worker polls (meant for
// the AddressSanitizer and ThreadSanitizer builds as well); afterwards a
// call still switches the door.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "door_adapter_fixture.h"

namespace {

using namespace door_test;
using device_test::ModbusTestServer;
using device_test::SceneBuilder;

TEST_F(DoorAdapterFixture, SceneChangesDuringCallsAreClean) {
  ModbusTestServer module(moduleMapping());
  ASSERT_TRUE(module.start()) << module.error();
  const auto scene = [&](int n) {
    SceneBuilder s;
    s.door("D1", doorProperties(module.port()));
    if (n % 2 == 0) s.door("D2", doorProperties(module.port()));
    return s;
  };
  start(scene(0));
  ASSERT_TRUE(connected("D1"));

  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < 2; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; !done.load(); ++n) {
        caller_.callDoor(c == 0 ? "D1" : "D2", n % 2);
        std::this_thread::yield();
      }
    });
  }
  for (int n = 1; n <= 20; ++n) {
    std::string error;
    ASSERT_TRUE(scene(n).apply(error)) << error;
    const size_t seen = recorder_.doors().size();
    ASSERT_TRUE(qlm_test::waitUntil([&] { return recorder_.doors().size() > seen; }));
  }
  done = true;
  for (auto& t : callers) t.join();

  // The queue may still be full of the callers' calls, which refuses the
  // call: it is made again until one is taken and switches the door.
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    module.setBit(Table::Coils, kDO, false);
    caller_.callDoor("D1", 1);
    return qlm_test::waitUntil([&] { return module.bit(Table::Coils, kDO); }, std::chrono::milliseconds(100));
  }));
}

}  // namespace
