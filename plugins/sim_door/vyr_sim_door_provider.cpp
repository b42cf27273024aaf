// The VyrSimDoor plug-in library's entry point: its provider, which hands
// the host the one simulated door object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_sim_door.h"

namespace {

class VyrSimDoorProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrSimDoorProvider() : NPluginInterfaceProvider("VyrSimDoor", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its cycle, service and
    // scene slot work until the process ends.
    static VyrSimDoor* const plugin = new VyrSimDoor();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrSimDoorProvider()); }
