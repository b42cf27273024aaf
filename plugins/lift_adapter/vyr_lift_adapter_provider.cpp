// The VyrLiftAdapter plug-in library's entry point: its provider, which
// hands the host the one lift adapter of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_lift_adapter.h"

namespace {

class VyrLiftAdapterProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrLiftAdapterProvider() : NPluginInterfaceProvider("VyrLiftAdapter", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its worker, service
    // and scene slot work until the process ends.
    static VyrLiftAdapter* const plugin = new VyrLiftAdapter();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrLiftAdapterProvider()); }
