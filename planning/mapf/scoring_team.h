// The threads of one optimiser run: started once when the run begins,
// handed the scoring passes (and the run's other parallel steps) one after
// another, and joined when the run ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mapf {

class ScoringTeam {
 public:
  // Starts up to `helpers` threads beside the caller's; fewer when the
  // system refuses more (the caller's thread then does more of the work).
  explicit ScoringTeam(std::size_t helpers);
  // Ends and joins the helpers.
  ~ScoringTeam();
  ScoringTeam(const ScoringTeam&) = delete;
  ScoringTeam& operator=(const ScoringTeam&) = delete;

  // Threads that take tasks, the caller's included.
  std::size_t threads() const { return helpers_.size() + 1; }

  // Runs task(k) for every k below `tasks`, each once, on the helpers and
  // the calling thread, and returns when all have ended. A task that fails
  // does not stop the others; the first failure is rethrown here.
  void run(std::size_t tasks, const std::function<void(std::size_t)>& task);

 private:
  void helperLoop();
  // Takes and runs tasks of the current pass until none is left.
  void work(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;  // guards every member below
  std::condition_variable wake_;  // a pass began or the team ends
  std::condition_variable done_;  // the last task of a pass ended
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::size_t tasks_ = 0;
  std::size_t next_ = 0;      // next task to hand out
  std::size_t finished_ = 0;  // tasks of the pass that ended
  std::uint64_t pass_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> helpers_;
};

}  // namespace mapf
