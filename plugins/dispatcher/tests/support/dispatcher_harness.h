// The dispatcher's test harness: a VyrDispatcher set up as the host sets a
// plug-in up, but not started, among real parts.
//
// One DispatcherHarness per test (a fixture member):
//  - the process's user-data directory is one temporary folder for the whole
//    program (the storage singletons keep the files they opened first);
//    orders.sqlite and bin-monitor.sqlite are emptied and robot.param is
//    opened afresh for every harness;
//  - the raised conditions of the error table are cleared;
//  - the dispatcher's steady clock is a fake clock (FakeClock) that tests
//    advance; the planner steps are the real ones, which tests may replace;
//  - around the dispatcher, wired over real topics and services: FakeFleet
//    (robot, lift and door status), Capture (what the dispatcher publishes)
//    and the CallRecorders "VyrProxy", "VyrSimDoor" and "VyrSimLift";
//  - the robot model has the dispatcher's device types merged, the
//    topology's search noise is seeded, the pause of a pass is 1 ms
//    (SleepTime), the log is captured.
// Tests set a scene (setScene, loadDemoSite), parameters (setParam), then
// drive the cycle with startPhase() and pass() on their own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "support/test_plugins.h"
#include "vyr_dispatcher.h"

namespace dispatcher_test {

// The one user-data directory of the test program.
const std::string& userDataDir();

// The text of error `code` in the process-wide error table; "<none>" when
// it is not raised.
std::string raisedErrorText(uint16_t code);

// A steady clock that moves only when told. While installed it is the
// dispatcher's clock (stopwatch.h).
class FakeClock {
 public:
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  int64_t nowNs() const;
  void advanceNs(int64_t ns);
  void advanceMs(int64_t ms) { advanceNs(ms * 1000000); }

 private:
  static int64_t read();
  static std::atomic<int64_t> now_;
};

class DispatcherHarness {
 public:
  DispatcherHarness();
  ~DispatcherHarness();
  DispatcherHarness(const DispatcherHarness&) = delete;
  DispatcherHarness& operator=(const DispatcherHarness&) = delete;

  VyrDispatcher& dispatcher() { return *dispatcher_; }
  const std::string& identity() const { return dispatcher_->m_identity; }

  // Puts an archive into the scene store (the dispatcher sees the change at
  // the start of its next pass); false with the store's reason.
  bool setScene(const std::vector<char>& archive, std::string& error);
  // The demo site of the run-time tree (target demo_scene).
  bool loadDemoSite(std::string& error);
  // Sets the scene archive at `path` (a site packed like the demo).
  bool loadSiteArchive(const std::string& path, std::string& error);

  // Sets a parameter through the parameter store, as the order interface
  // would.
  template <typename T>
  bool setParam(const std::string& key, T value) {
    std::string error;
    return dispatcher_->params().setValue(key, value, error);
  }

  void startPhase() { dispatcher_->startPhase(); }
  void pass() { dispatcher_->pass(); }
  // The robot of that name (it must exist).
  Robot& robot(const std::string& name);

  FakeClock clock;
  qlm_test::LogCapture log;
  core_test::LuaState lua;
  FakeFleet fleet;
  Capture capture;
  CallRecorder proxy{"VyrProxy"};
  CallRecorder simDoor{"VyrSimDoor"};
  CallRecorder simLift{"VyrSimLift"};

 private:
  std::unique_ptr<VyrDispatcher> dispatcher_;
};

}  // namespace dispatcher_test
