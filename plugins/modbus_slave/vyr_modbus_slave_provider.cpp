// The VyrModbusSlave plug-in library's entry point: its provider, which
// hands the host the one Modbus slave object of the process.
#include "core/export.h"
#include "core/nplugin_interface_provider.h"
#include "vyr_modbus_slave.h"

namespace {

class VyrModbusSlaveProvider : public qlm::NPluginInterfaceProvider {
 public:
  VyrModbusSlaveProvider() : NPluginInterfaceProvider("VyrModbusSlave", "1.0.0") {}

  qlm::NPluginInterface* create() override {
    // Created on the first call and never destroyed: its listener serves
    // until the process ends.
    static VyrModbusSlave* const plugin = new VyrModbusSlave();
    return plugin;
  }
};

}  // namespace

QLM_PLUGIN_EXPORT bool plugin_connect(qlm::core::Host* host) { return host->add(new VyrModbusSlaveProvider()); }
