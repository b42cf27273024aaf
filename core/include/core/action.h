// Actions: named, long-running operations of a plug-in that another party
// starts with a request (qlm::protocol::Message_Action) and later finishes,
// fails, cancels, suspends or resumes. A request may carry a time-out (the
// action ends as Overtime unless finished first), a finish delay (the time
// between the finish request and the status Finished) and an external over
// id (see ActionManager).
//
// Threads: the start function runs on the utility thread pool; time-outs
// and finish delays are counted by one timer thread shared by every action
// (an armed time-out holds no pool worker); an expired time-out's overtime
// function runs on the pool. Operations on one action are serialised by the
// action's own lock; its call-backs run under it, so a call-back may call
// the action's own operations but must not wait for another thread that
// operates on the same action.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "action/action.pb.h"
#include "core/export.h"

namespace qlm {
namespace core {

enum QLMStatus : int32_t {
  Idle = 0,
  Running = 2,
  Suspended = 3,
  Finished = 4,
  Failed = 5,
  Canceled = 6,
  Overtime = 7,
};

class QLM_CORE_API Action {
 public:
  using StartFunction = std::function<void(qlm::protocol::Message_Action*)>;
  using Callback = std::function<void()>;

  explicit Action(std::string name);
  ~Action();
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // First call only: creates the request copy and stores the start function.
  void init(StartFunction start);

  // Running at once; the start function runs on the pool with a copy of
  // `request` of its own (kept also as the action's request); arms the
  // time-out when the request has one.
  void start(const qlm::protocol::Message_Action* request);
  void cancel();   // Running/Suspended -> Canceled
  void fail();     // Running/Suspended -> Failed
  void finish();   // Running/Suspended -> Finished after the finish delay
  void suspend();  // Running -> Suspended; the time-out stops counting
  void resume();   // Suspended -> Running; the time-out counts on

  QLMStatus status() const { return status_.load(); }
  bool needResult() const;
  // While Running or Suspended: the request's external over id, true.
  bool externalOverId(int& id) const;
  void getResult(qlm::protocol::Message_ActionResult& out) const;
  void setResult(qlm::protocol::Message_ActionResult result);

  void setCancelFunc(Callback f);
  void setSuspendFunc(Callback f);
  void setResumeFunc(Callback f);
  void setFinishFunc(Callback f);
  void setFailFunc(Callback f);
  void setOverTimeFunc(Callback f);

  // Sleeps `ms` milliseconds (when above 0.00001), then status Finished.
  void sleepFunc(double ms);

  std::string name() const { return name_; }
  // Milliseconds of time-out left when it was last suspended or armed; 0
  // when no time-out is armed.
  uint64_t remainingTimeoutMs() const;

 private:
  void armTimeout(uint64_t ms);  // with opMutex_ held
  void disarmTimeout();          // with opMutex_ held
  void clearOperation();         // with opMutex_ held
  void overtime(uint64_t generation);
  void finishDelayElapsed(uint64_t generation);

  std::atomic<QLMStatus> status_{Idle};
  const std::string name_;
  bool initialized_ = false;  // guarded by opMutex_

  // Call-backs, guarded by opMutex_.
  StartFunction startFunc_;
  Callback cancelFunc_, suspendFunc_, resumeFunc_, finishFunc_, failFunc_, overtimeFunc_;

  int64_t startTimeMs_ = 0;      // when the time-out was last armed; guarded by opMutex_
  uint64_t remainingMs_ = 0;     // guarded by opMutex_; 0 = no time-out armed
  // Pending timers (0 = none) and the generation each was armed with; a
  // handler whose generation is no longer current was disarmed. All guarded
  // by opMutex_.
  uint64_t timeoutTimer_ = 0;
  uint64_t finishTimer_ = 0;
  uint64_t timeoutGeneration_ = 0;
  uint64_t finishGeneration_ = 0;

  std::unique_ptr<qlm::protocol::Message_Action> request_;  // guarded by requestMutex_
  qlm::protocol::Message_ActionResult result_;              // guarded by resultMutex_
  mutable std::mutex resultMutex_;   // guards result_
  mutable std::mutex requestMutex_;  // guards request_
  mutable std::recursive_mutex opMutex_;  // serialises the operations and guards the fields marked above
};

}  // namespace core
}  // namespace qlm
