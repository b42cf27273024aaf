// A background thread of the utility layer that can be asked to stop: the
// start/stop handshake shared by the log back-up and the system monitor.
// The body polls stopRequested() or waits with waitForStop(); stop() wakes
// it and joins it. Owners keep their instance alive for the whole process,
// since the thread may still run while the process exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace qlm {
namespace utils {

class StoppableThread {
 public:
  StoppableThread() = default;
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

  // Runs body on a new thread unless one runs already. The body catches
  // everything itself.
  void start(std::function<void()> body);

  // Asks the body to end, wakes it and waits for it to return; nothing
  // when no thread runs. Not to be called from the body.
  void stop();

  bool stopRequested();

  // Waits up to period for a stop request; true when one came.
  bool waitForStop(std::chrono::nanoseconds period);

 private:
  std::mutex mutex_;  // guards thread_, running_, stopRequested_
  std::condition_variable wake_;
  std::thread thread_;
  bool running_ = false;
  bool stopRequested_ = false;
};

}  // namespace utils
}  // namespace qlm
