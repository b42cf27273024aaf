// The per-device call queue (see call_queue.h).
#include "call_queue.h"

#include <exception>
#include <utility>

namespace device_calls {

// One thread runs calls from a bounded deque in order; post and stop change the deque under mutex_
// and signal changed_. The thread is the last member, so everything work uses exists before it
// starts.
CallQueue::CallQueue(size_t maxWaiting, ErrorSink onError)
    : maxWaiting_(maxWaiting), onError_(std::move(onError)), thread_([this] { work(); }) {}

CallQueue::~CallQueue() { stop(); }

bool CallQueue::post(Call call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || calls_.size() >= maxWaiting_) return false;
    calls_.push_back(std::move(call));
  }
  changed_.notify_one();
  return true;
}

void CallQueue::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    calls_.clear();
  }
  changed_.notify_one();
  // A thread can't join itself, and joinable lets the destructor call stop again after an explicit
  // stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void CallQueue::work() noexcept {
  for (;;) {
    Call call;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !calls_.empty(); });
      if (stopping_) return;
      // The call is moved out and run unlocked, so post works meanwhile and the running call
      // doesn't count towards maxWaiting_.
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    try {
      call();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
  }
}

void CallQueue::report(const std::string& what) noexcept {
  try {
    if (onError_) onError_(what);
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace device_calls
