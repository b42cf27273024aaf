// The one exit routine of the host: every orderly ending after the option
// stage (a failed start-up step, SIGINT, SIGHUP, SIGTERM) goes through
// exitQLM. It runs once per process: the first caller closes the parameter
// store, logs the version and memory figures, flushes and shuts down
// logging, and ends the process with _exit(code); any later caller, on any
// thread, waits until the process is gone. No singleton is destroyed (the
// plug-ins' threads may still be running) and no static destructor runs.
#pragma once

namespace qlm {
namespace host {

// Exit codes: an ending on request (Ctrl+C, hang-up, shutdown) is 0; a
// start-up that failed after the option stage, or a heartbeat that ended,
// is kStartFailed, so a service manager or script does not take it for a
// clean stop. The option stage ends with 1 on its own.
constexpr int kEndedOnRequest = 0;
constexpr int kStartFailed = 2;

[[noreturn]] void exitQLM(int code = kEndedOnRequest);

}  // namespace host
}  // namespace qlm
