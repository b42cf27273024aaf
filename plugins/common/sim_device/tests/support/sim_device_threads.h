// A simulated device plug-in's own cycle on its thread while other threads
// use it: callers of its service (directly and through the framework), a
// thread that changes the scene, one that moves the clock, and a probe
// that calls the service from inside its status call-back. A watchdog ends
// the process when the run stalls (the cycle's lock held while the status
// is delivered stalls the call-back); under ThreadSanitizer the run also
// shows that nothing is shared unguarded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_device_harness.h"
#include "support/wait_until.h"

namespace sim_device_test {

// Generous: an instrumented build on a busy machine is slow. Only a stall
// comes near it.
constexpr std::chrono::minutes kWatchdog(3);

template <typename Plugin>
struct Workload {
  int callers = 3;
  int publications = 25;  // statuses the probe sees before the run ends
  // Call n of caller c; `through` is a plug-in to call the service through
  // (the framework) or nullptr (call the plug-in directly).
  std::function<void(Plugin& plugin, qlm::core::NPlugin* through, int c, int n)> call;
  // Call from inside the probe's call-back on its n-th status.
  std::function<void(qlm::core::NPlugin& probe, int n)> callFromCallback;
  // The scene of change n.
  std::function<device_test::SceneBuilder(int n)> scene;
};

template <typename Plugin, typename Status>
class BesideTheCycle {
 public:
  explicit BesideTheCycle(SimDeviceHarness<Plugin, Status>& sim) : sim_(sim) {
    core_test::setUpPlugin(probe_, "StatusProbe", sim.lua());
    sim.plugin.connectTo(&probe_, topic_);
  }
  // No delivery reaches the probe once it is gone.
  ~BesideTheCycle() { sim_.plugin.disconnectTo(&probe_, topic_); }

  // Starts the plug-in and runs the workload until the probe has seen
  // enough statuses; the threads have ended when it returns.
  void run(const Workload<Plugin>& workload) {
    work_ = workload;
    const Workload<Plugin>& work = work_;
    probe_.onStatus = [this](const Status&) { work_.callFromCallback(probe_, published_++); };
    sim_.applyScene(work.scene(0));
    sim_.plugin.start();

    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < work.callers; ++c) {
      threads.emplace_back([&, c] {
        for (int n = 0; !done.load(); ++n) {
          work.call(sim_.plugin, c == 0 ? &sim_.recorder : nullptr, c, n);
          std::this_thread::yield();
        }
        ++finished;
      });
    }
    threads.emplace_back([&] {
      for (int n = 1; !done.load(); ++n) {
        sim_.applyScene(work.scene(n));
        const int seen = published_.load();
        qlm_test::waitUntil([&] { return published_.load() > seen || done.load(); });
      }
      ++finished;
    });
    threads.emplace_back([&] {
      // A second per step, so moves end now and then.
      for (int n = 0; !done.load(); ++n) {
        sim_.setClock(std::chrono::seconds(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ++finished;
    });

    const bool enough = qlm_test::waitUntil([&] { return published_.load() >= work.publications; }, kWatchdog);
    done = true;
    const int all = work.callers + 2;
    if (!enough || !qlm_test::waitUntil([&] { return finished.load() == all; }, kWatchdog)) {
      std::fprintf(stderr, "watchdog: %s stalled (%d statuses, %d of %d threads finished)\n", sim_.name().c_str(),
                   published_.load(), finished.load(), all);
      std::_Exit(1);
    }
    for (auto& t : threads) t.join();
  }

  // Waits for two more statuses: whatever was asked before has been read
  // by a whole cycle.
  bool twoMoreStatuses() {
    const int seen = published_.load();
    return qlm_test::waitUntil([&] { return published_.load() >= seen + 2; });
  }

 private:
  SimDeviceHarness<Plugin, Status>& sim_;
  const std::string topic_ = qlm::core::NPlugin::topicName<Status>();
  Workload<Plugin> work_;  // set before the cycle starts, then only read
  StatusProbe<Status> probe_;
  std::atomic<int> published_{0};
};

}  // namespace sim_device_test
