// The simulated devices' paced cycle (see cycle_pacer.h).
#include "sim_device/cycle_pacer.h"

#include <exception>

namespace sim_device {

void CyclePacer::run(std::chrono::milliseconds period, const Body& body, const ErrorSink& onError) noexcept {
  bool started = false;
  try {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (running_ || stopping_) return;
      running_ = started = true;
    }
    while (waitPeriod(period)) {
      try {
        body();
      } catch (const std::exception& e) {
        report(onError, e.what());
      } catch (...) {
        report(onError, "unknown exception");
      }
    }
  } catch (const std::exception& e) {
    // Only the pacer's own lock gets here: the cycle cannot go on.
    report(onError, std::string("the cycle ended: ") + e.what());
  } catch (...) {
    report(onError, "the cycle ended");
  }
  if (!started) return;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    // Under the lock: stop() may destroy the pacer as soon as it sees this.
    changed_.notify_all();
  } catch (...) {
    report(onError, "the cycle ended without its lock");
  }
}

void CyclePacer::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !running_; });
}

bool CyclePacer::waitPeriod(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !changed_.wait_for(lock, period, [this] { return stopping_; });
}

void CyclePacer::report(const ErrorSink& onError, const std::string& what) noexcept {
  try {
    if (onError) onError(what);
  } catch (...) {
    // Nowhere left to report to.
  }
}

}  // namespace sim_device
