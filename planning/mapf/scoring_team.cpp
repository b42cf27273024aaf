// The optimiser's threads for one run.
#include "scoring_team.h"

#include <system_error>

namespace mapf {

ScoringTeam::ScoringTeam(std::size_t helpers) {
  helpers_.reserve(helpers);
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      helpers_.emplace_back([this] { helperLoop(); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had: work with those started
    }
  }
}

ScoringTeam::~ScoringTeam() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

void ScoringTeam::run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
  if (tasks == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  task_ = &task;
  tasks_ = tasks;
  next_ = 0;
  finished_ = 0;
  failure_ = nullptr;
  ++pass_;
  if (tasks > 1) wake_.notify_all();
  work(lock);
  done_.wait(lock, [this] { return finished_ == tasks_; });
  task_ = nullptr;
  if (failure_) {
    std::exception_ptr failure = failure_;
    failure_ = nullptr;
    std::rethrow_exception(failure);
  }
}

void ScoringTeam::work(std::unique_lock<std::mutex>& lock) {
  while (next_ < tasks_) {
    const std::size_t k = next_++;
    const std::function<void(std::size_t)>& task = *task_;
    lock.unlock();
    std::exception_ptr failure;
    try {
      task(k);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (failure && !failure_) failure_ = failure;
    if (++finished_ == tasks_) done_.notify_all();
  }
}

void ScoringTeam::helperLoop() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t seen = pass_;
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || pass_ != seen; });
      if (stop_) return;
      seen = pass_;
      work(lock);
    }
  } catch (...) {
    // Only the tasks throw, and work() keeps their failures; a failing lock
    // leaves the helper's share to the other threads.
  }
}

}  // namespace mapf
