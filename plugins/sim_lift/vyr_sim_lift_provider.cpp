// The VyrSimLift plug-in library's entry point: its provider, which hands
// the host the one simulated lift object of the process.
#include "core/plugin_provider.h"
#include "vyr_sim_lift.h"

QLM_PLUGIN_PROVIDER(VyrSimLift, "VyrSimLift")
