// The VyrOrderAdapter plug-in library's entry point: its provider, which
// hands the host the one order-interface object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_order_adapter.h"

namespace {

class VyrOrderAdapterProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrOrderAdapterProvider() : NPluginInterfaceProvider("VyrOrderAdapter", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its servers, loops and
    // scene slot work until the process ends.
    static VyrOrderAdapter* const plugin = new VyrOrderAdapter();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrOrderAdapterProvider()); }
