// The paced cycle of the simulated devices on a thread of its own: it runs
// its body until stopped, goes on after a failing pass, and once stopped
// runs nothing more.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim_device/cycle_pacer.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using qlm_test::waitUntil;

TEST(CyclePacer, RunsUntilStoppedAndGoesOnAfterAFailingPass) {
  sim_device::CyclePacer pacer;
  std::atomic<int> passes{0};
  std::atomic<int> errors{0};
  std::string firstError;
  std::thread runner([&] {
    pacer.run(
        1ms,
        [&] {
          if (++passes % 2 == 0) throw std::runtime_error("broken pass");
        },
        [&](const std::string& why) {
          if (errors++ == 0) firstError = why;
        });
  });
  ASSERT_TRUE(waitUntil([&] { return passes.load() >= 6; }));
  pacer.stop();
  // stop() returned: the body has been left and is not entered again.
  const int stoppedAt = passes.load();
  runner.join();
  EXPECT_EQ(passes.load(), stoppedAt);
  EXPECT_GE(errors.load(), 3);
  EXPECT_EQ(firstError, "broken pass");

  // A stopped pacer runs nothing.
  pacer.run(1ms, [&] { ++passes; }, nullptr);
  EXPECT_EQ(passes.load(), stoppedAt);
}

TEST(CyclePacer, SecondRunReturnsAtOnceAndStopWithoutRunReturns) {
  sim_device::CyclePacer idle;
  idle.stop();

  sim_device::CyclePacer pacer;
  std::atomic<int> passes{0};
  std::thread runner([&] { pacer.run(1ms, [&] { ++passes; }, nullptr); });
  ASSERT_TRUE(waitUntil([&] { return passes.load() > 0; }));
  std::atomic<int> secondPasses{0};
  pacer.run(1ms, [&] { ++secondPasses; }, nullptr);
  EXPECT_EQ(secondPasses.load(), 0);
  pacer.stop();
  runner.join();
}

}  // namespace
