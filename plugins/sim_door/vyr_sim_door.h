// VyrSimDoor: stands in for the doors that the scene marks with the bool
// property "simulate". It offers the service "CallDoor" (door name,
// command: 0 closes, any other value opens), as the plug-ins serving real
// doors do, so the dispatcher can send its calls for simulated doors here;
// every 100 ms it steps each door (door.h) and publishes all of them in one
// Message_DoorsStatus, only when there is at least one. It has no
// parameters.
//
// The scene is read in the first cycle and again in the cycle after each
// change of the scene store; a reading resets every simulated door and
// drops those that are no longer simulated.
//
// Threads: the cycle runs on the plug-in's run thread, "CallDoor" on its
// caller's thread, the scene slot on the thread that changed the scene (it
// only raises sceneChanged). `mutex` serialises the service with the
// cycle's step; the status is published after it is released, so a
// subscriber may call the service from its call-back. One lock only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/signals2/connection.hpp>

#include "core/nplugin.h"
#include "door.h"
#include "sim_device/cycle_pacer.h"
#include "sim_device/sim_clock.h"
#include "vyr/device_status.pb.h"

class VyrSimDoor : public qlm::NPluginInterface {
 public:
  static constexpr const char* kService = "CallDoor";
  static constexpr std::chrono::milliseconds kCyclePeriod{100};

  // `clock`: the monotonic clock the doors' moves are timed on.
  explicit VyrSimDoor(sim_device::SimClock clock = sim_device::steadyNanoseconds);
  // Ends the cycle when it runs and waits until it has left (the host never
  // destroys the plug-in; tests do).
  ~VyrSimDoor() override;

  void loadFromConfigFile() override;
  // The status publisher, the service and the scene slot.
  void setSubscriberCallBack() override;
  // The cycle, every kCyclePeriod, until the plug-in is destroyed.
  void run() override;

  // One pass of the cycle: reads the scene when it changed, hands each door
  // a new command, steps it, and publishes the status of all doors.
  void cycle();

  // The service "CallDoor": the door's next command. Taken up by the next
  // cycle; the command the door already has changes nothing.
  void CallDoor(const std::string& door, int32_t command);

 private:
  // Rebuilds `doors` and `commands` from the scene. `mutex` held.
  void initScene();
  qlm::protocol::vyr::Message_DoorsStatus status() const;
  static void cycleFailed(const std::string& why);

  const sim_device::SimClock clock_;
  std::atomic<bool> sceneChanged{true};  // the scene is to be read by the next cycle

  std::mutex mutex;                                   // guards doors and commands
  std::unordered_map<std::string, Door> doors;        // by name
  std::unordered_map<std::string, int32_t> commands;  // last command received, by door name

  sim_device::CyclePacer pacer_;
  boost::signals2::scoped_connection sceneConnection_;
};
