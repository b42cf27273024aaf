// Orderly endings on request: SIGINT (Ctrl+C), SIGHUP (terminal closed) and
// SIGTERM (shutdown) end the host through the exit routine.
//
// The three signals are blocked in the calling thread before any other
// thread exists, so every thread inherits the block; one thread waits for
// them with sigwait and does the logging and the exit outside any signal
// handler. A second signal while the exit runs stays pending and is never
// acted on: the process exits once.
#pragma once

namespace qlm {
namespace host {

// Blocks SIGINT, SIGHUP and SIGTERM in the calling thread. Call first in
// main, before any thread is started.
void blockTerminationSignals();

// Starts the thread that waits for the blocked signals (once).
void startSignalThread();

// The log line for one of the three signals ("ctrl+c received, exit
// process...", ...); empty for any other signal.
const char* terminationLine(int signal);

}  // namespace host
}  // namespace qlm
