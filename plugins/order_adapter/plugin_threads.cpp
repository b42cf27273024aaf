// Detached threads that their owner can still end and wait for.
#include "plugin_threads.h"

#include <exception>
#include <thread>
#include <utility>

#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

namespace vyr {

PluginThreads::~PluginThreads() { stop(); }

void PluginThreads::start(std::function<void()> body) {
  {
    // The count goes up before the thread exists, so a stop() that comes right after start()
    // already waits for this thread.
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  try {
    std::thread([this, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        QLM_LOG(error, "thread", "ended by exception", e.what());
      } catch (...) {
        QLM_LOG(error, "thread", "ended by exception", "unknown exception");
      }
      // The owner may be destroyed as soon as the count reaches 0: nothing
      // of it is touched after the lock is released.
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      changed_.notify_all();
    }).detach();
  } catch (...) {
    // No thread was created, so its count is taken back and a waiting stop() is woken before the
    // caller gets the exception.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
    throw;
  }
}

bool PluginThreads::sleepFor(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A thread that ends also notifies changed_; the predicate keeps that from cutting the sleep
  // short.
  changed_.wait_for(lock, period, [this] { return stopping_; });
  return !stopping_;
}

void PluginThreads::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // The wait releases mutex_, which the ending threads need to lower the count.
  changed_.wait(lock, [this] { return running_ == 0; });
}

size_t PluginThreads::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

PoolTasks::~PoolTasks() { stop(); }

void PoolTasks::post(std::function<void()> task) {
  // The task holds the state and not the object, so one that the pool reaches after the object is
  // gone still finds the mutex and the flag.
  std::shared_ptr<State> state = state_;
  qlm::utils::ThreadPool::Instance()->enqueue([state, task = std::move(task)] {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Checked and counted under one lock: a task is either counted before stop() looks, and
      // waited for, or it sees the flag and never runs.
      if (state->stopped) return;
      ++state->running;
    }
    try {
      task();
    } catch (const std::exception& e) {
      QLM_LOG(error, "pool task", "ended by exception", e.what());
    } catch (...) {
      QLM_LOG(error, "pool task", "ended by exception", "unknown exception");
    }
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->running;
    state->changed.notify_all();
  });
}

void PoolTasks::stop() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->changed.wait(lock, [&] { return state_->running == 0; });
}

}  // namespace vyr
