// One timer thread for every action's time-outs and finish delays, so that
// any number of armed actions costs one thread, not one pool worker each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qlm {
namespace core {

class ActionTimers {
 public:
  static ActionTimers& instance();

  // Runs `callback` on the timer thread after `delay`; returns its id (never 0).
  uint64_t schedule(std::chrono::milliseconds delay, std::function<void()> callback);
  // Drops a pending call-back; false when it already ran or is running.
  bool cancel(uint64_t id);

 private:
  using Clock = std::chrono::steady_clock;
  ActionTimers();
  void loop();

  std::mutex mutex_;  // guards queue_, deadlines_ and nextId_
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> queue_;
  std::map<uint64_t, Clock::time_point> deadlines_;  // id -> its queue_ key
  uint64_t nextId_ = 1;
};

}  // namespace core
}  // namespace qlm
