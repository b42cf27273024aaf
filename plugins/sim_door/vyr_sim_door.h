// VyrSimDoor: stands in for the doors that the scene marks with the bool
// property "simulate". It offers the service "CallDoor" (door name,
// command: 0 closes, any other value opens), as the plug-ins serving real
// doors do, so the dispatcher can send its calls for simulated doors here;
// every 100 ms it steps each door (door.h) and publishes all of them in one
// Message_DoorsStatus, only when there is at least one. Its one
// parameter, "SimulationTimeFactor", speeds its time up (sim_device_plugin.h).
//
// The scene is read in the first cycle and again in the cycle after each
// change of the scene store. The cycle, the scene reading, the lock and the
// threads are those of every simulated device (sim_device_plugin.h): the
// doors by name are its `devices`, the last command of each its `commands`.
#pragma once

#include <cstdint>
#include <string>

#include "door.h"
#include "sim_device/sim_device_plugin.h"
#include "vyr/device_status.pb.h"
#include "vyr/scene.pb.h"

class VyrSimDoor
    : public sim_device::SimDevicePlugin<VyrSimDoor, Door, int32_t, qlm::protocol::vyr::Message_DoorsStatus> {
 public:
  static constexpr const char* kName = "VyrSimDoor";
  static constexpr const char* kKind = "door";
  static constexpr const char* kService = "CallDoor";

  explicit VyrSimDoor(sim_device::SimClock clock = sim_device::steadyNanoseconds);

  // The service "CallDoor": the door's next command. Taken up by the next
  // cycle; the command the door already has changes nothing.
  void CallDoor(const std::string& door, int32_t command);

  // What the simulated-device frame asks of the door plug-in.
  static auto serviceMethod() { return &VyrSimDoor::CallDoor; }
  static const auto& sceneDevices(const qlm::protocol::vyr::Message_Scene& scene) { return scene.doors(); }
  static Door fromScene(const qlm::protocol::vyr::Message_Door& entry, bool known);
  static void addStatus(qlm::protocol::vyr::Message_DoorsStatus& message, const Door& door);
};
