// The VyrSimRobot plug-in library's entry point: its provider, which hands
// the host the one simulated-robots object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_sim_robot.h"

namespace {

class VyrSimRobotProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrSimRobotProvider() : NPluginInterfaceProvider("VyrSimRobot", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its services and its
    // detached cycle thread may be used until the process ends.
    static VyrSimRobot* const plugin = new VyrSimRobot();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrSimRobotProvider()); }
