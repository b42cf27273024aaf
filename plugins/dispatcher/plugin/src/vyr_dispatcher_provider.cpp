// The VyrDispatcher plug-in library's entry point: its provider, which hands
// the host the one dispatcher object of the process.
#include "core/plugin_provider.h"
#include "vyr_dispatcher.h"

QLM_PLUGIN_PROVIDER(VyrDispatcher, "VyrDispatcher")
