// Paces a simulated device plug-in's cycle on its run thread: one period's
// wait, then the cycle body, then the next wait, until the plug-in is
// destroyed. The body is an ordinary function of the plug-in, so tests call
// it directly instead of waiting for the pacer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace sim_device {

class CyclePacer {
 public:
  using Body = std::function<void()>;
  using ErrorSink = std::function<void(const std::string&)>;

  // Runs `body` every `period` on the calling thread until stop(). An
  // exception from `body` is handed to `onError` and the cycle goes on; no
  // exception leaves run(). Returns at once when stop() came first or
  // another run() is going on.
  void run(std::chrono::milliseconds period, const Body& body, const ErrorSink& onError) noexcept;

  // Makes run() end and waits until it has left `body`; later run() calls
  // return at once.
  void stop();

 private:
  // Waits one period; false when stop() asked to end meanwhile.
  bool waitPeriod(std::chrono::milliseconds period);
  static void report(const ErrorSink& onError, const std::string& what) noexcept;

  std::mutex mutex_;  // guards running_ and stopping_
  std::condition_variable changed_;
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace sim_device
