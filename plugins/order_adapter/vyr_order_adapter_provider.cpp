// The VyrOrderAdapter plug-in library's entry point: its provider, which
// hands the host the one order-interface object of the process.
#include "core/plugin_provider.h"
#include "vyr_order_adapter.h"

QLM_PLUGIN_PROVIDER(VyrOrderAdapter, "VyrOrderAdapter")
