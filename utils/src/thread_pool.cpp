// Worker threads of the thread pool.
#include "utils/thread_pool.h"

#include <algorithm>
#include <exception>

#include "utils/logger/logger.h"

namespace qlm {
namespace utils {

ThreadPool* ThreadPool::Instance() {
  // Never destroyed: a job still running at process exit must not be joined
  // from a static destructor (it could block the exit forever).
  static ThreadPool* pool = new ThreadPool(std::max<size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

ThreadPool::ThreadPool(size_t threads) : workerCount_(std::max<size_t>(1, threads)) {
  workers_.reserve(workerCount_);
  for (size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!stop_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Dropping the job outside the lock breaks its promise: the caller's
  // future reports the failure.
  QLM_LOG_TEXT(warning, "thread pool is stopped, job dropped");
}

void ThreadPool::workerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> guard(mutex_);
      wake_.wait(guard, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped and drained
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A packaged task keeps its job's exception for the future; anything
    // else that escapes is logged and the worker goes on.
    try {
      job();
    } catch (const std::exception& e) {
      QLM_LOG(error, "ThreadPool", "job failed", e.what());
    } catch (...) {
      QLM_LOG(error, "ThreadPool", "job failed", "unknown exception");
    }
  }
}

void ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> guard(joinMutex_);
  const auto self = std::this_thread::get_id();
  for (auto& worker : workers_) {
    if (!worker.joinable()) continue;
    if (worker.get_id() == self) {
      worker.detach();  // a job shut the pool down: its worker ends by itself
    } else {
      worker.join();
    }
  }
}

}  // namespace utils
}  // namespace qlm
