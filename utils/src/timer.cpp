// The timer's own thread: waits for the deadline of the armed call-back.
#include "utils/timer.h"

#include <exception>

#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace timer {

// Runs a call-back after a delay, once or periodically, on a thread created by the first start.
// Start, stop and destruction change the state under one mutex, raise the generation and notify,
// which makes the loop abandon the wait it was in. The call-back runs without the mutex, so it may
// call start or stop itself.
Timer::~Timer() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    quit_ = true;
    stopped_ = true;
    ++generation_;
    worker = std::move(thread_);
  }
  cv_.notify_all();
  if (!worker.joinable()) return;
  if (worker.get_id() == std::this_thread::get_id()) {
    worker.detach();  // destroyed from its own call-back: documented misuse
  } else {
    worker.join();
  }
}

void Timer::start(std::chrono::nanoseconds delay, Callback callback, bool singleShot) {
  if (delay.count() < 0) delay = std::chrono::nanoseconds(0);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    callback_ = std::move(callback);
    period_ = delay;
    singleShot_ = singleShot;
    deadline_ = std::chrono::steady_clock::now() + delay;
    stopped_ = false;
    ++generation_;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }
  cv_.notify_all();
}

void Timer::stop() {
  std::unique_lock<std::mutex> guard(mutex_);
  stopped_ = true;
  ++generation_;
  cv_.notify_all();
  // Inside the call-back, waiting for it to finish would never end. Other callers return only when
  // no call-back is running.
  if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
  cv_.wait(guard, [this] { return !running_; });
}

bool Timer::active() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return !stopped_;
}

void Timer::loop() {
  std::unique_lock<std::mutex> guard(mutex_);
  while (!quit_) {
    if (stopped_) {
      cv_.wait(guard);
      continue;
    }
    const uint64_t armed = generation_;
    if (cv_.wait_until(guard, deadline_, [&] { return quit_ || generation_ != armed; })) continue;
    // Due, and neither stopped nor re-armed in the meantime.
    Callback callback = callback_;
    if (singleShot_) {
      // Set before the call, so a call-back that starts the timer again is not overruled
      // afterwards.
      stopped_ = true;
    } else {
      // Counted from the deadline, not from now, so delays do not add up: with a 100 ms period, a
      // call due at 100 but run at 103 is followed by one due at 200.
      deadline_ += period_;
    }
    running_ = true;
    guard.unlock();
    try {
      if (callback) callback();
    } catch (const std::exception& e) {
      QLM_LOG(error, "Timer", "call-back failed", e.what());
    } catch (...) {
      QLM_LOG(error, "Timer", "call-back failed", "unknown exception");
    }
    guard.lock();
    running_ = false;
    cv_.notify_all();
  }
}

}  // namespace timer
}  // namespace utils
}  // namespace qlm
