// The VyrProxy plug-in library's entry point: its provider, which hands
// the host the one device proxy of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_proxy.h"

namespace {

class VyrProxyProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrProxyProvider() : NPluginInterfaceProvider("VyrProxy", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its threads, services
    // and change call-backs work until the process ends.
    static VyrProxy* const plugin = new VyrProxy();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrProxyProvider()); }
