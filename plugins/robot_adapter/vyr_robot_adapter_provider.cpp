// The VyrRobotAdapter plug-in library's entry point: its provider, which
// hands the host the one robot link object of the process.
#include "core/plugin_provider.h"
#include "vyr_robot_adapter.h"

QLM_PLUGIN_PROVIDER(VyrRobotAdapter, "VyrRobotAdapter")
