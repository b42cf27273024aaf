// The VyrBinmonitor plug-in library's entry point: its provider, which
// hands the host the one bin monitor object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_binmonitor.h"

namespace {

class VyrBinmonitorProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrBinmonitorProvider() : NPluginInterfaceProvider("VyrBinmonitor", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its worker, service
    // and scene slot work until the process ends.
    static VyrBinmonitor* const plugin = new VyrBinmonitor();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrBinmonitorProvider()); }
