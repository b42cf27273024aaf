// The VyrLiftAdapter plug-in library's entry point: its provider, which
// hands the host the one lift adapter of the process.
#include "core/plugin_provider.h"
#include "vyr_lift_adapter.h"

QLM_PLUGIN_PROVIDER(VyrLiftAdapter, "VyrLiftAdapter")
