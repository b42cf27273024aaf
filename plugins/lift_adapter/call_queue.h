// CallQueue: the service calls of one device, carried out one after another
// on a thread of the queue's own, so that a caller returns at once, two
// calls never drive one device at the same time, and different devices
// still run in parallel (each has its own queue). The number of calls
// waiting is bounded: a call that finds the queue full is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace device_calls {

class CallQueue {
 public:
  using Call = std::function<void()>;
  using ErrorSink = std::function<void(const std::string&)>;

  // `onError` receives what a call threw; the queue goes on with the next.
  CallQueue(size_t maxWaiting, ErrorSink onError);
  // stop()
  ~CallQueue();
  CallQueue(const CallQueue&) = delete;
  CallQueue& operator=(const CallQueue&) = delete;

  // Queues `call`; false when maxWaiting calls wait already or the queue
  // has been stopped.
  bool post(Call call);
  // Drops the calls still waiting, waits until the running one has ended
  // and ends the thread; later posts are refused. Must not be called from a
  // call of this queue.
  void stop();

 private:
  void work() noexcept;
  void report(const std::string& what) noexcept;

  const size_t maxWaiting_;
  const ErrorSink onError_;
  std::mutex mutex_;  // guards calls_ and stopping_
  std::condition_variable changed_;
  std::deque<Call> calls_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace device_calls
