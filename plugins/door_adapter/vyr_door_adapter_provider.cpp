// The VyrDoorAdapter plug-in library's entry point: its provider, which
// hands the host the one door adapter of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_door_adapter.h"

namespace {

class VyrDoorAdapterProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrDoorAdapterProvider() : NPluginInterfaceProvider("VyrDoorAdapter", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its worker, service
    // and scene slot work until the process ends.
    static VyrDoorAdapter* const plugin = new VyrDoorAdapter();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrDoorAdapterProvider()); }
