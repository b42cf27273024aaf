// The plug-in that serves a door or lift call (see device_provider.h).
#include "traffic/device_provider.h"

namespace device_provider {

std::string serving(Device device, bool simulated, const std::string& configured) {
  if (simulated) return device == Device::Door ? kSimulatedDoor : kSimulatedLift;
  return configured.empty() ? kDefault : configured;
}

}  // namespace device_provider
