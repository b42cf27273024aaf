// The one exit routine of the host: every orderly ending after the option
// stage (a failed start-up step, SIGINT, SIGHUP, SIGTERM) goes through
// exitQLM. It runs once per process: the first caller closes the parameter
// store, logs the version and memory figures, flushes and shuts down
// logging, and ends the process with _exit(0); any later caller, on any
// thread, waits until the process is gone. No singleton is destroyed (the
// plug-ins' threads may still be running) and no static destructor runs.
#pragma once

namespace qlm {
namespace host {

[[noreturn]] void exitQLM();

}  // namespace host
}  // namespace qlm
