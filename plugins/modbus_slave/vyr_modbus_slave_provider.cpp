// The VyrModbusSlave plug-in library's entry point: its provider, which
// hands the host the one Modbus slave object of the process.
#include "core/plugin_provider.h"
#include "vyr_modbus_slave.h"

QLM_PLUGIN_PROVIDER(VyrModbusSlave, "VyrModbusSlave")
