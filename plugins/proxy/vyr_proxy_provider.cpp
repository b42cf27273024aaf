// The VyrProxy plug-in library's entry point: its provider, which hands
// the host the one device proxy of the process.
#include "core/plugin_provider.h"
#include "vyr_proxy.h"

QLM_PLUGIN_PROVIDER(VyrProxy, "VyrProxy")
