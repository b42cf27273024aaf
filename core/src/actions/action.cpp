// One action: status, call-backs, request copy, result and timers.
#include "core/action.h"

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

#include "action_timers.h"
#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

namespace qlm {
namespace core {

namespace {
// Moves an operation through its statuses: start() sets Running and posts the start function to
// the thread pool, suspend() and resume() stop and re-arm its time-out, and cancel(), fail(),
// finish() or overtime() ends it. These steps hold the recursive opMutex_, while the request and
// the result have mutexes of their own, taken after it where both are needed. Timer handlers carry
// a generation number, and one whose number is no longer current does nothing. init() must come
// before start(), because it creates the request that start() copies into.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A suspended operation can still be cancelled, failed, finished or timed out, so it counts as
// active.
bool isActive(QLMStatus status) { return status == Running || status == Suspended; }

// Call-backs are plug-in code: a throw is logged and the operation goes on.
void runGuarded(const std::string& action, const char* what, const Action::Callback& callback) {
  if (!callback) return;
  try {
    callback();
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, "Action " + action + " " + what + " function failed: " + e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "Action " + action + " " + what + " function failed");
  }
}
}  // namespace

Action::Action(std::string name) : name_(std::move(name)) {}

Action::~Action() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  clearOperation();
}

// Only the first call counts; the start function of a later one is dropped.
void Action::init(StartFunction start) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (initialized_) return;
  initialized_ = true;
  {
    std::lock_guard<std::mutex> requestLock(requestMutex_);
    request_ = std::make_unique<qlm::protocol::Message_Action>();
  }
  startFunc_ = std::move(start);
}

// A null `request` runs the action again with the request stored before, including its time-out.
void Action::start(const qlm::protocol::Message_Action* request) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  clearOperation();  // a restart forgets the timers of the previous run
  status_.store(Running);
  {
    std::lock_guard<std::mutex> resultLock(resultMutex_);
    result_.Clear();
  }
  int32_t timeout = 0;
  {
    std::lock_guard<std::mutex> requestLock(requestMutex_);
    if (!request_) return;  // never initialised: nothing to run
    if (request) request_->CopyFrom(*request);
    timeout = request_->timeout();
    if (startFunc_) {
      // The start function reads its own copy of this start's request: a
      // restart meanwhile changes the action's request, not the copy.
      StartFunction start = startFunc_;
      // The job holds its own request, function and name and no pointer to the action, so it needs
      // no lock while it runs.
      auto own = std::make_shared<qlm::protocol::Message_Action>(*request_);
      const std::string name = name_;
      try {
        utils::ThreadPool::Instance()->enqueue([start, own, name] {
          try {
            start(own.get());
          } catch (const std::exception& e) {
            QLM_LOG_TEXT(error, "Action " + name + " start function failed: " + e.what());
          } catch (...) {
            QLM_LOG_TEXT(error, "Action " + name + " start function failed");
          }
        });
      } catch (const std::exception& e) {
        QLM_LOG_TEXT(error, "Action " + name_ + " can not post its start function: " + e.what());
      }
    }
  }
  // A time-out of zero or less means that the operation has no time limit.
  if (timeout >= 1) armTimeout(static_cast<uint64_t>(timeout));
}

// The caller holds opMutex_. `ms` becomes both the timer's delay and remainingMs_, from which
// suspend() later subtracts the time that has run.
void Action::armTimeout(uint64_t ms) {
  disarmTimeout();
  remainingMs_ = ms;
  startTimeMs_ = nowMs();
  // disarmTimeout() has already raised the counter once, so from 4 it goes to 5 there and to 6
  // here; the new handler carries 6 and handlers of earlier timers no longer match.
  const uint64_t generation = ++timeoutGeneration_;
  // The timer thread only posts the handler: the overtime function runs on
  // the pool and never holds up the other actions' timers.
  timeoutTimer_ = ActionTimers::instance().schedule(std::chrono::milliseconds(ms), [this, generation] {
    try {
      utils::ThreadPool::Instance()->enqueue([this, generation] { overtime(generation); });
    } catch (const std::exception& e) {
      QLM_LOG_TEXT(error, "Action " + name_ + " can not post its time-out: " + e.what());
    }
  });
}

void Action::disarmTimeout() {
  // cancel() returns false when the call-back has already left the timer queue; the raised
  // generation below covers that case.
  if (timeoutTimer_ && ActionTimers::instance().cancel(timeoutTimer_)) {
    QLM_LOG_TEXT(info, "Overtime : Operation canceled");
  }
  timeoutTimer_ = 0;
  ++timeoutGeneration_;  // a handler already on its way is now stale
}

// Used both before a new run and at its end. Raising both generations makes handlers that are past
// cancelling return without effect.
void Action::clearOperation() {
  remainingMs_ = 0;
  disarmTimeout();
  if (finishTimer_) ActionTimers::instance().cancel(finishTimer_);
  finishTimer_ = 0;
  ++finishGeneration_;
}

void Action::overtime(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (generation != timeoutGeneration_) return;  // disarmed or re-armed since
  // The timer has fired, so its id is forgotten before clearOperation() could try to cancel it.
  timeoutTimer_ = 0;
  if (!isActive(status_.load())) return;
  QLM_LOG_TEXT(warning, "Action " + name_ + " timeover!");
  // The call-back runs before the status changes, so it still sees an active action. opMutex_ is
  // held meanwhile; being recursive, it lets the call-back use this action's methods on the same
  // thread.
  runGuarded(name_, "overtime", overtimeFunc_);
  status_.store(Overtime);
  clearOperation();
}

void Action::cancel() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (!isActive(status_.load())) return;
  runGuarded(name_, "cancel", cancelFunc_);
  status_.store(Canceled);
  clearOperation();
}

void Action::fail() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (!isActive(status_.load())) return;
  runGuarded(name_, "fail", failFunc_);
  status_.store(Failed);
  clearOperation();
}

void Action::suspend() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (status_.load() != Running) return;
  if (remainingMs_ != 0) {
    // startTimeMs_ dates from the last arming, so only the current stretch is counted: with 5000
    // ms armed and 1200 ms gone, 3800 remain; with 5000 or more gone, 1 remains. Zero can't be
    // used for that, because it means no time-out.
    const int64_t elapsed = nowMs() - startTimeMs_;
    // A time-out that ran out just before the suspension keeps 1 ms, so it
    // still expires right after the next resume.
    remainingMs_ = elapsed >= static_cast<int64_t>(remainingMs_) ? 1 : remainingMs_ - static_cast<uint64_t>(elapsed);
    const uint64_t remaining = remainingMs_;
    disarmTimeout();
    remainingMs_ = remaining;
    QLM_LOG_TEXT(info, "Suspend Action : " + name_ + ", remain " + std::to_string(remainingMs_) + " ms");
  }
  runGuarded(name_, "suspend", suspendFunc_);
  status_.store(Suspended);
}

void Action::resume() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (status_.load() != Suspended) return;
  // Zero means that no time-out was pending at the suspension, so none is armed. Otherwise the
  // clock starts again with what was left, and the time spent suspended isn't counted.
  if (remainingMs_ != 0) {
    QLM_LOG_TEXT(info, "Resume Action : " + name_ + " " + std::to_string(remainingMs_));
    armTimeout(remainingMs_);
  }
  runGuarded(name_, "resume", resumeFunc_);
  status_.store(Running);
}

// Ends the operation in two steps: the call-back runs now, but the status stays active until the
// request's finish delay has passed. Even a delay of 0 goes through the timer thread, so a caller
// can't expect Finished on return.
void Action::finish() {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (!isActive(status_.load())) return;
  runGuarded(name_, "finish", finishFunc_);
  // Drops the time-out, so it can't expire during the finish delay. It also raises
  // finishGeneration_, so the number for the new timer must be read after this call.
  clearOperation();
  uint32_t delay = 0;
  {
    std::lock_guard<std::mutex> requestLock(requestMutex_);
    if (request_) delay = request_->finish_delay();
  }
  const uint64_t generation = finishGeneration_;
  finishTimer_ = ActionTimers::instance().schedule(std::chrono::milliseconds(delay),
                                                   [this, generation] { finishDelayElapsed(generation); });
}

// Runs directly on the timer thread, without a pool job, as it only sets the status.
void Action::finishDelayElapsed(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  if (generation != finishGeneration_) return;  // cancelled, failed or restarted since
  finishTimer_ = 0;
  status_.store(Finished);
}

bool Action::needResult() const {
  std::lock_guard<std::mutex> lock(requestMutex_);
  return request_ && request_->need_result();
}

// `id` is written only when true is returned; an action that isn't active reports no id.
bool Action::externalOverId(int& id) const {
  if (!isActive(status_.load())) return false;
  std::lock_guard<std::mutex> lock(requestMutex_);
  if (!request_) return false;
  id = request_->external_over_id();
  return true;
}

void Action::getResult(qlm::protocol::Message_ActionResult& out) const {
  int32_t echoed = 0;
  {
    std::lock_guard<std::mutex> requestLock(requestMutex_);
    if (request_) echoed = request_->result();
  }
  std::lock_guard<std::mutex> lock(resultMutex_);
  out = result_;
  // The result number comes from the request, not from the stored result, and replaces whatever
  // setResult() was given; it is 0 before init(). The two mutexes are taken one after the other,
  // never nested.
  out.set_result(echoed);
}

void Action::setResult(qlm::protocol::Message_ActionResult result) {
  std::lock_guard<std::mutex> lock(resultMutex_);
  result_ = std::move(result);
}

void Action::setCancelFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  cancelFunc_ = std::move(f);
}
void Action::setSuspendFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  suspendFunc_ = std::move(f);
}
void Action::setResumeFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  resumeFunc_ = std::move(f);
}
void Action::setFinishFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  finishFunc_ = std::move(f);
}
void Action::setFailFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  failFunc_ = std::move(f);
}
void Action::setOverTimeFunc(Callback f) {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  overtimeFunc_ = std::move(f);
}

void Action::sleepFunc(double ms) {
  // Blocks the calling thread without holding opMutex_. The fraction is cut off, so 2.9 sleeps for
  // 2 ms and 0.5 for none.
  if (ms > 0.00001) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  status_.store(Finished);
}

uint64_t Action::remainingTimeoutMs() const {
  std::lock_guard<std::recursive_mutex> lock(opMutex_);
  // The value is the one stored at the last arming or suspension; it doesn't count down while the
  // timer runs. Zero means no time-out.
  return remainingMs_;
}

}  // namespace core
}  // namespace qlm
