// The VyrRobotAdapter plug-in library's entry point: its provider, which
// hands the host the one robot link object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_robot_adapter.h"

namespace {

class VyrRobotAdapterProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrRobotAdapterProvider() : NPluginInterfaceProvider("VyrRobotAdapter", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its services and
    // workers may be used until the process ends.
    static VyrRobotAdapter* const plugin = new VyrRobotAdapter();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrRobotAdapterProvider()); }
