// The VyrDispatcher plug-in library's entry point: its provider, which hands
// the host the one dispatcher object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_dispatcher.h"

namespace {

class VyrDispatcherProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrDispatcherProvider() : NPluginInterfaceProvider("VyrDispatcher", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its services and its
    // detached run thread are used until the process ends.
    static VyrDispatcher* const plugin = new VyrDispatcher();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrDispatcherProvider()); }
