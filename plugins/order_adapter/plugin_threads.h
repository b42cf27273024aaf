// The order interface's own threads. Each is started detached and, in a
// running host, runs until the process ends. Their owner still keeps count
// of them: its destructor asks them to end, wakes the ones that wait and
// waits until every one has returned, so no thread outlives the object it
// works on (a test builds and drops plug-in objects one after another).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace vyr {

class PluginThreads {
 public:
  PluginThreads() = default;
  ~PluginThreads();
  PluginThreads(const PluginThreads&) = delete;
  PluginThreads& operator=(const PluginThreads&) = delete;

  // Runs `body` on a new detached thread. What the body throws is logged
  // and ends that thread only. A thread that cannot be created raises
  // std::system_error here.
  void start(std::function<void()> body);

  // Waits `period`, or less when stop() is called meanwhile; false when the
  // calling thread is to end.
  bool sleepFor(std::chrono::milliseconds period);

  // Asks every thread to end, wakes the waiting ones and returns once all
  // have returned. Not to be called from one of the threads.
  void stop();

  // Threads started and not yet returned.
  size_t running() const;

 private:
  mutable std::mutex mutex_;  // guards stopping_ and running_
  std::condition_variable changed_;
  bool stopping_ = false;
  size_t running_ = 0;
};

// Tasks posted to the process-wide thread pool on behalf of one object,
// which the pool may still hold when the object goes: stop() lets no
// further task of the object start and waits for the running ones, so no
// task outlives what it works on. No lock is held while a task runs.
class PoolTasks {
 public:
  PoolTasks() = default;
  ~PoolTasks();
  PoolTasks(const PoolTasks&) = delete;
  PoolTasks& operator=(const PoolTasks&) = delete;

  // Posts `task`; nobody waits for it. What it throws is logged.
  void post(std::function<void()> task);
  // Not to be called from one of the tasks.
  void stop();

 private:
  struct State {
    std::mutex mutex;  // guards stopped and running
    std::condition_variable changed;
    bool stopped = false;
    size_t running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace vyr
