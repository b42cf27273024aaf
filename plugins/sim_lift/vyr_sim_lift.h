// VyrSimLift: stands in for the lifts that the scene marks with the bool
// property "simulate". It offers the service "CallLift" (lift name, target
// area, or "CLOSEDOOR"), as the plug-ins serving real lifts do, so the
// dispatcher can send its calls for simulated lifts here; every 100 ms it
// steps each lift (lift.h) and publishes all of them in one
// Message_LiftsStatus, only when there is at least one. Its one
// parameter, "SimulationTimeFactor", speeds its time up (sim_device_plugin.h).
//
// The scene is read in the first cycle and again in the cycle after each
// change of the scene store. The cycle, the scene reading, the lock and the
// threads are those of every simulated device (sim_device_plugin.h): the
// lifts by name are its `devices`, the last target of each its `commands`.
#pragma once

#include <string>

#include "lift.h"
#include "sim_device/sim_device_plugin.h"
#include "vyr/device_status.pb.h"
#include "vyr/scene.pb.h"

class VyrSimLift
    : public sim_device::SimDevicePlugin<VyrSimLift, Lift, std::string, qlm::protocol::vyr::Message_LiftsStatus> {
 public:
  static constexpr const char* kName = "VyrSimLift";
  static constexpr const char* kKind = "lift";
  static constexpr const char* kService = "CallLift";

  explicit VyrSimLift(sim_device::SimClock clock = sim_device::steadyNanoseconds);

  // The service "CallLift": the lift's next target. Taken up by the next
  // cycle; a target equal to the lift's current one changes nothing.
  void CallSimLift(const std::string& lift, const std::string& target);

  // What the simulated-device frame asks of the lift plug-in.
  static auto serviceMethod() { return &VyrSimLift::CallSimLift; }
  static const auto& sceneDevices(const qlm::protocol::vyr::Message_Scene& scene) { return scene.lifts(); }
  static Lift fromScene(const qlm::protocol::vyr::Message_Lift& entry, bool known);
  static void addStatus(qlm::protocol::vyr::Message_LiftsStatus& message, const Lift& lift);
};
