// The timer: one call-back after the delay, none after stop(), restart and
// repetition, and destruction of an armed timer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/sleep.h"
#include "utils/timer.h"

using qlm::utils::timer::Timer;
using namespace std::chrono_literals;

namespace {
// Polls until pred holds or the deadline passes.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}
}  // namespace

TEST(Timer, CallsBackOnceOnItsOwnThread) {
  Timer timer;
  std::atomic<int> calls{0};
  std::atomic<bool> otherThread{false};
  const auto caller = std::this_thread::get_id();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<long long> elapsedMs{0};
  timer.start(std::chrono::nanoseconds(20ms), [&] {
    otherThread = std::this_thread::get_id() != caller;
    elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    ++calls;
  }, true);
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  EXPECT_TRUE(otherThread);
  EXPECT_GE(elapsedMs, 20);
  EXPECT_FALSE(timer.active());
  timer.stop();
  EXPECT_EQ(calls, 1);
}

TEST(Timer, StoppedTimerNeverCallsBack) {
  // A timer may fire before stop() is reached (a slow machine or a sanitizer
  // build), so the test counts only call-backs that come after stop() or
  // destruction returned.
  std::atomic<int> calls{0};
  int callsWhenStopped = 0;
  for (int i = 0; i < 50; ++i) {
    Timer timer;
    timer.start(int64_t(2'000'000), [&] { ++calls; }, true);  // 2 ms
    timer.stop();
    callsWhenStopped = calls;
    EXPECT_FALSE(timer.active());
    qlm::utils::sleep(i % 10 == 0 ? 3 : 0);  // now and then past the delay
    EXPECT_EQ(calls, callsWhenStopped);
  }
  {
    Timer armed;  // destroyed while armed
    armed.start(std::chrono::nanoseconds(5ms), [&] { ++calls; }, false);
  }
  callsWhenStopped = calls;
  // A second timer started after the others proves time has passed.
  Timer witness;
  std::atomic<bool> fired{false};
  witness.start(std::chrono::nanoseconds(30ms), [&] { fired = true; }, true);
  ASSERT_TRUE(waitFor([&] { return fired.load(); }));
  EXPECT_EQ(calls, callsWhenStopped);
}

TEST(Timer, StopWaitsForRunningCallbackAndCallbackMayRestart) {
  Timer timer;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  timer.start(std::chrono::nanoseconds(0), [&] {
    inside = true;
    qlm::utils::sleep(30);
    finished = true;
  }, true);
  ASSERT_TRUE(waitFor([&] { return inside.load(); }));
  timer.stop();
  EXPECT_TRUE(finished) << "stop() returned while the call-back still ran";

  std::atomic<int> rounds{0};
  timer.start(std::chrono::nanoseconds(1ms), [&] {
    if (++rounds < 3) timer.start(std::chrono::nanoseconds(1ms), [&] { ++rounds; }, true);
  }, true);
  ASSERT_TRUE(waitFor([&] { return rounds >= 2; }));

  std::atomic<int> ticks{0};
  timer.start(std::chrono::nanoseconds(2ms), [&] { ++ticks; }, false);
  ASSERT_TRUE(waitFor([&] { return ticks >= 3; }));
  timer.stop();
  const int after = ticks;
  qlm::utils::sleep(20);
  EXPECT_EQ(ticks, after);
}

TEST(Sleep, WaitsAtLeastTheGivenTime) {
  const auto start = std::chrono::steady_clock::now();
  qlm::utils::sleep(15);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  qlm::utils::sleep(0);
}
