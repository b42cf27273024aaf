// The thread pool: results and exceptions through futures, shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/thread_pool.h"

using qlm::utils::ThreadPool;

TEST(ThreadPool, FuturesCarryResultsAndExceptions) {
  ThreadPool* pool = ThreadPool::Instance();
  EXPECT_EQ(pool, ThreadPool::Instance());
  EXPECT_GE(pool->size(), 4u);

  // All 100 futures are collected before the first get(), so jobs may overlap; reading them in
  // submission order pairs each result with its i, whatever order the workers finish in.
  std::vector<std::future<int>> squares;
  for (int i = 0; i < 100; ++i) squares.push_back(pool->enqueue([](int v) { return v * v; }, i));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(squares[static_cast<size_t>(i)].get(), i * i);

  auto failing = pool->enqueue([]() -> int { throw std::runtime_error("job failed"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  // The worker that ran the failing job still serves.
  std::string text = "moved";
  auto echo = pool->enqueue([](std::string s) { return s + "!"; }, std::move(text));
  EXPECT_EQ(echo.get(), "moved!");
  auto nothing = pool->enqueue([] {});
  nothing.get();
}

TEST(ThreadPool, ShutdownRunsQueuedJobsThenRefusesNewOnes) {
  ThreadPool pool(2);
  std::atomic<int> ran{0};
  std::vector<std::future<void>> jobs;
  for (int i = 0; i < 50; ++i) jobs.push_back(pool.enqueue([&ran] { ++ran; }));
  pool.shutdown();
  // Checked without a get() on jobs, so the count is sure to be 50 only if shutdown() returns
  // after the queue has drained.
  EXPECT_EQ(ran, 50);
  auto late = pool.enqueue([] { return 1; });
  // The refusal surfaces at get(), not at enqueue(): the caller still receives a future, and a
  // throw from enqueue() itself would fail the test.
  EXPECT_THROW(late.get(), std::future_error);
  pool.shutdown();  // a second call is harmless
}
