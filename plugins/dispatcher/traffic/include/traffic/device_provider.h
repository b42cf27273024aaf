// Which plug-in serves the dispatcher's door and lift calls: the one place
// that decides it. A device the scene marks "simulate" is served by the
// simulated door or lift plug-in; every other one by the plug-in the
// dispatcher's parameter DoorProvider or LiftProvider names, the device
// proxy by default (an empty parameter means the default too).
#pragma once

#include <string>

namespace device_provider {

constexpr const char* kDefault = "VyrProxy";
constexpr const char* kSimulatedDoor = "VyrSimDoor";
constexpr const char* kSimulatedLift = "VyrSimLift";

enum class Device { Door, Lift };

std::string serving(Device device, bool simulated, const std::string& configured);

}  // namespace device_provider
