// A pool of worker threads that run posted jobs once, in posting order as
// workers come free. enqueue returns the job's future: a job that throws
// never kills its worker, the exception reaches the future instead.
//
// The process-wide pool (Instance()) has as many workers as the machine has
// hardware threads, at least 4, and lives until the process ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace qlm {
namespace utils {

class ThreadPool {
 public:
  static ThreadPool* Instance();

  explicit ThreadPool(size_t threads);
  // Shuts the pool down (queued jobs still run first).
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Posts f(args...). After shutdown the job is dropped and its future
  // reports std::future_error (broken promise).
  template <typename F, typename... Args>
  auto enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<R()>>(
        [fn = std::forward<F>(f), tup = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
          return std::apply(fn, std::move(tup));
        });
    std::future<R> result = task->get_future();
    post([task]() { (*task)(); });
    return result;
  }

  // Sets the stop flag, wakes every worker and joins each joinable one. The
  // workers finish the jobs already queued before they end. Safe to call
  // more than once; a worker that calls it is not joined (it ends itself).
  void shutdown();

  size_t size() const { return workerCount_; }

 private:
  void post(std::function<void()> job);
  void workerLoop();

  size_t workerCount_;
  std::mutex mutex_;             // guards jobs_ and stop_
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::mutex joinMutex_;         // guards workers_ while they are joined
  std::vector<std::thread> workers_;
};

}  // namespace utils
}  // namespace qlm
