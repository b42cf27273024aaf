// The device plug-ins' polling worker (see polling_worker.h).
#include "polling_worker.h"

#include <exception>
#include <utility>

namespace device_calls {

PollingWorker::PollingWorker(std::chrono::milliseconds afterError, ErrorSink onError)
    : afterError_(afterError), onError_(std::move(onError)) {}

PollingWorker::~PollingWorker() { stop(); }

void PollingWorker::start(Pass pass) {
  // The thread stays joinable until stop() joins it. stopping_ is never reset, so a start() after
  // stop() runs no pass.
  if (thread_.joinable()) return;
  thread_ = std::thread([this, pass = std::move(pass)] { work(pass); });
}

void PollingWorker::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // A pass may call stop() itself: joining its own thread would fail, so the loop just ends once
  // that pass returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool PollingWorker::pause(std::chrono::milliseconds period, bool wakeOnScene) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before waiting, so a stop or wake that came earlier is not missed.
  changed_.wait_for(lock, period, [&] { return stopping_ || (wakeOnScene && woken_); });
  // A plain pause leaves woken_ set for the next pause that asks for it.
  if (wakeOnScene) woken_ = false;
  return !stopping_;
}

void PollingWorker::wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

bool PollingWorker::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void PollingWorker::work(const Pass& pass) noexcept {
  while (!stopping()) {
    try {
      pass();
    } catch (const std::exception& e) {
      report(e.what());
      // Keeps a pass that fails each time from spinning; stop() still cuts the wait short.
      pause(afterError_);
    } catch (...) {
      report("unknown exception");
      pause(afterError_);
    }
  }
}

void PollingWorker::report(const std::string& what) noexcept {
  try {
    if (onError_) onError_(what);
  } catch (...) {
    // Nothing is left to tell it to.
  }
}

}  // namespace device_calls
