// A one-shot (or repeating) timer whose call-back runs on the timer's own
// thread. After stop() returns the call-back is not running and never runs
// again until the next start(). The destructor stops the timer. A call-back
// may call stop() or start() on its own timer, but must not destroy it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qlm {
namespace utils {
namespace timer {

class Timer {
 public:
  using Callback = std::function<void()>;

  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: callback runs after delay on the timer's thread. With
  // singleShot true it runs once; with false it repeats every delay until
  // stop(). A start() while armed replaces the pending call-back and delay.
  // A negative delay counts as 0.
  void start(std::chrono::nanoseconds delay, Callback callback, bool singleShot);
  void start(int64_t delayNs, Callback callback, bool singleShot) {
    start(std::chrono::nanoseconds(delayNs), std::move(callback), singleShot);
  }

  // Disarms the timer and waits for a running call-back to finish (unless
  // called from the call-back itself).
  void stop();

  // True while a call-back is pending.
  bool active() const;

 private:
  void loop();

  mutable std::mutex mutex_;      // guards every member below
  std::condition_variable cv_;
  std::thread thread_;            // started by the first start()
  bool stopped_ = true;           // no call-back pending
  bool quit_ = false;             // the thread must end
  bool running_ = false;          // the call-back runs right now
  uint64_t generation_ = 0;       // bumped by every start() and stop()
  std::chrono::steady_clock::time_point deadline_{};
  std::chrono::nanoseconds period_{0};
  bool singleShot_ = true;
  Callback callback_;
};

}  // namespace timer
}  // namespace utils
}  // namespace qlm
