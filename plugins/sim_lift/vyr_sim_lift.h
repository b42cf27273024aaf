// VyrSimLift: stands in for the lifts that the scene marks with the bool
// property "simulate". It offers the service "CallLift" (lift name, target
// area, or "CLOSEDOOR"), as the plug-ins serving real lifts do, so the
// dispatcher can send its calls for simulated lifts here; every 100 ms it
// steps each lift (lift.h) and publishes all of them in one
// Message_LiftsStatus, only when there is at least one. It has no
// parameters.
//
// The scene is read in the first cycle and again in the cycle after each
// change of the scene store; a reading resets every simulated lift and
// drops those that are no longer simulated.
//
// Threads: the cycle runs on the plug-in's run thread, "CallLift" on its
// caller's thread, the scene slot on the thread that changed the scene (it
// only raises sceneChanged). `mutex` serialises the service with the
// cycle's step; the status is published after it is released, so a
// subscriber may call the service from its call-back. One lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/signals2/connection.hpp>

#include "core/nplugin.h"
#include "lift.h"
#include "sim_device/cycle_pacer.h"
#include "sim_device/sim_clock.h"
#include "vyr/device_status.pb.h"

class VyrSimLift : public qlm::NPluginInterface {
 public:
  static constexpr const char* kService = "CallLift";
  static constexpr std::chrono::milliseconds kCyclePeriod{100};

  // `clock`: the monotonic clock the lifts' trips are timed on.
  explicit VyrSimLift(sim_device::SimClock clock = sim_device::steadyNanoseconds);
  // Ends the cycle when it runs and waits until it has left (the host never
  // destroys the plug-in; tests do).
  ~VyrSimLift() override;

  void loadFromConfigFile() override;
  // The status publisher, the service and the scene slot.
  void setSubscriberCallBack() override;
  // The cycle, every kCyclePeriod, until the plug-in is destroyed.
  void run() override;

  // One pass of the cycle: reads the scene when it changed, hands each lift
  // a new command, steps it, and publishes the status of all lifts.
  void cycle();

  // The service "CallLift": the lift's next target. Taken up by the next
  // cycle; a target equal to the lift's current one changes nothing.
  void CallSimLift(const std::string& lift, const std::string& target);

 private:
  // Rebuilds `lifts` and `commands` from the scene. `mutex` held.
  void initScene();
  qlm::protocol::vyr::Message_LiftsStatus status() const;
  static void cycleFailed(const std::string& why);

  const sim_device::SimClock clock_;
  std::atomic<bool> sceneChanged{true};  // the scene is to be read by the next cycle

  std::mutex mutex;                                       // guards lifts and commands
  std::unordered_map<std::string, Lift> lifts;            // by name
  std::unordered_map<std::string, std::string> commands;  // last target received, by lift name

  sim_device::CyclePacer pacer_;
  boost::signals2::scoped_connection sceneConnection_;
};
