// The VyrDoorAdapter plug-in library's entry point: its provider, which
// hands the host the one door adapter of the process.
#include "core/plugin_provider.h"
#include "vyr_door_adapter.h"

QLM_PLUGIN_PROVIDER(VyrDoorAdapter, "VyrDoorAdapter")
