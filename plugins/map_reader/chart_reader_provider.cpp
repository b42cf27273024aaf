// The ChartReader plug-in library's entry point: its provider, which hands
// the host the one map reader object of the process.
#include "chart_reader.h"
#include "core/export.h"
#include "core/nplugin_interface_provider.h"

namespace {

class ChartReaderProvider : public qlm::NPluginInterfaceProvider {
 public:
  ChartReaderProvider() : NPluginInterfaceProvider("ChartReader", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its services and its
    // detached run thread may be used until the process ends.
    static ChartReader* const plugin = new ChartReader();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new ChartReaderProvider()); }
