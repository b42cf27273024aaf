// The VyrSimDoor plug-in library's entry point: its provider, which hands
// the host the one simulated door object of the process.
#include "core/plugin_provider.h"
#include "vyr_sim_door.h"

QLM_PLUGIN_PROVIDER(VyrSimDoor, "VyrSimDoor")
