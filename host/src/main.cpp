// The host program qlm: prepares the framework's run-time environment, runs
// the Lua start scripts that load and wire the plug-ins, then keeps its
// heartbeat until the process is ended.
#include "startup.h"

int main(int argc, char** argv) { return qlm::host::runHost(argc, argv); }
