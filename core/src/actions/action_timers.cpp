// The shared timer thread of the actions.
#include "action_timers.h"

#include <exception>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

// Runs delayed call-backs on one detached thread, in order of deadline. schedule() enters a
// call-back in queue_, sorted by deadline and id, and in deadlines_, which lets cancel() rebuild
// the queue key from the id alone; both maps change together under mutex_. Call-backs run one
// after another, so a slow one delays those behind it.
ActionTimers& ActionTimers::instance() {
  // Never destroyed: the thread serves until the process ends.
  static ActionTimers* timers = new ActionTimers();
  return *timers;
}

ActionTimers::ActionTimers() { std::thread([this] { loop(); }).detach(); }

uint64_t ActionTimers::schedule(std::chrono::milliseconds delay, std::function<void()> callback) {
  const auto deadline = Clock::now() + delay;
  std::lock_guard<std::mutex> lock(mutex_);
  // The id in the key keeps entries with equal deadlines apart, in the order they were scheduled.
  const uint64_t id = nextId_++;
  queue_.emplace(std::make_pair(deadline, id), std::move(callback));
  deadlines_.emplace(id, deadline);
  wake_.notify_one();
  return id;
}

bool ActionTimers::cancel(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return false;
  queue_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
  return true;
}

void ActionTimers::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = queue_.begin();
    // A copy: the entry may be cancelled while this thread waits.
    const Clock::time_point deadline = first->first.first;
    if (Clock::now() < deadline) {
      wake_.wait_until(lock, deadline);
      // Starts over after any wake-up, since an earlier entry may have arrived or this one may be
      // gone.
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    // Must precede the erase from queue_, because the id is read through `first`.
    deadlines_.erase(first->first.second);
    queue_.erase(first);
    // Unlocked, so the call-back can itself schedule or cancel.
    lock.unlock();
    try {
      callback();
    } catch (const std::exception& e) {
      QLM_LOG_TEXT(error, std::string("action timer call-back failed: ") + e.what());
    } catch (...) {
      QLM_LOG_TEXT(error, "action timer call-back failed");
    }
    lock.lock();
  }
}

}  // namespace core
}  // namespace qlm
