// PollingWorker: the thread on which a device plug-in runs its polling
// passes, one after another, until the plug-in is destroyed. A pass waits
// through pause(), which ends early when the worker is stopped, and, when
// asked, when the scene changed (wake()), so an idle worker picks up new
// devices at once. A pass that throws is reported and the worker goes on
// after a pause; nothing escapes the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace device_calls {

class PollingWorker {
 public:
  using Pass = std::function<void()>;
  using ErrorSink = std::function<void(const std::string&)>;

  // `afterError`: the pause after a pass that threw.
  PollingWorker(std::chrono::milliseconds afterError, ErrorSink onError);
  ~PollingWorker();  // stop()
  PollingWorker(const PollingWorker&) = delete;
  PollingWorker& operator=(const PollingWorker&) = delete;

  // Starts running `pass` over and over; later calls do nothing.
  void start(Pass pass);
  // Ends the passes and waits for the thread; pause() returns false from
  // now on.
  void stop();
  // Waits `period`; false when the worker is stopping. With `wakeOnScene`
  // a wake() since the last such pause ends it at once.
  bool pause(std::chrono::milliseconds period, bool wakeOnScene = false);
  // The scene changed.
  void wake();
  bool stopping();

 private:
  void work(const Pass& pass) noexcept;
  void report(const std::string& what) noexcept;

  const std::chrono::milliseconds afterError_;
  const ErrorSink onError_;
  std::mutex mutex_;  // guards stopping_ and woken_
  std::condition_variable changed_;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;  // set by start() on the plug-in's run thread only
};

}  // namespace device_calls
