// The ChartReader plug-in library's entry point: its provider, which hands
// the host the one map reader object of the process.
#include "chart_reader.h"
#include "core/plugin_provider.h"

QLM_PLUGIN_PROVIDER(ChartReader, "ChartReader")
