// The start/stop handshake of a background thread (see stoppable_thread.h).
#include "stoppable_thread.h"

#include <utility>

namespace qlm {
namespace utils {

// Runs one background thread at a time: start clears the stop request and launches the body, stop
// sets the request and joins.
void StoppableThread::start(std::function<void()> body) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (running_) return;
  running_ = true;
  stopRequested_ = false;
  thread_ = std::thread(std::move(body));
}

void StoppableThread::stop() {
  std::thread worker;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_) return;
    stopRequested_ = true;
    running_ = false;
    // Moved out so the join happens without the mutex, which the body needs to see the request;
    // holding it would deadlock.
    worker = std::move(thread_);
  }
  wake_.notify_all();
  if (worker.joinable()) worker.join();
}

bool StoppableThread::stopRequested() {
  std::lock_guard<std::mutex> guard(mutex_);
  return stopRequested_;
}

bool StoppableThread::waitForStop(std::chrono::nanoseconds period) {
  std::unique_lock<std::mutex> guard(mutex_);
  // The predicate is tested before waiting, so an earlier request returns at once.
  return wake_.wait_for(guard, period, [this] { return stopRequested_; });
}

}  // namespace utils
}  // namespace qlm
