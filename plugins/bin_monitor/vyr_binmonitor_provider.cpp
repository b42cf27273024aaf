// The VyrBinmonitor plug-in library's entry point: its provider, which
// hands the host the one bin monitor object of the process.
#include "core/plugin_provider.h"
#include "vyr_binmonitor.h"

QLM_PLUGIN_PROVIDER(VyrBinmonitor, "VyrBinmonitor")
