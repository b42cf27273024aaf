// The VyrSimLift plug-in library's entry point: its provider, which hands
// the host the one simulated lift object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_sim_lift.h"

namespace {

class VyrSimLiftProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrSimLiftProvider() : NPluginInterfaceProvider("VyrSimLift", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its cycle, service and
    // scene slot work until the process ends.
    static VyrSimLift* const plugin = new VyrSimLift();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrSimLiftProvider()); }
