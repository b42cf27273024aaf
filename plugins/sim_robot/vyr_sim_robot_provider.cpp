// The VyrSimRobot plug-in library's entry point: its provider, which hands
// the host the one simulated-robots object of the process.
#include "core/plugin_provider.h"
#include "vyr_sim_robot.h"

QLM_PLUGIN_PROVIDER(VyrSimRobot, "VyrSimRobot")
