// Orderly endings on request: SIGINT (Ctrl+C), SIGHUP (terminal closed) and
// SIGTERM (shutdown) end the host through the exit routine.
//
// The three signals get a handler that only notes the signal and posts a
// semaphore (both async-signal-safe); one thread waits on the semaphore and
// does the logging and the exit outside any signal handler. The signals are
// not blocked: a blocked mask would be inherited by every program the host
// or a plug-in starts, and such a program could not be stopped by them. A
// second signal while the exit runs is never acted on: the process exits
// once.
#pragma once

namespace qlm {
namespace host {

// Installs the handlers of SIGINT, SIGHUP and SIGTERM (once). Call first in
// main; a signal before startSignalThread is kept until the thread runs.
void installTerminationHandlers();

// Makes a write to a pipe or socket whose reader has gone fail with EPIPE
// instead of ending the process (SIGPIPE), for every thread. SIGPIPE gets
// a handler that does nothing rather than being ignored, so programs the
// host or a plug-in starts get the default action back when they start.
void ignoreBrokenPipes();

// Starts the thread that acts on the noted signals (once).
void startSignalThread();

// The log line for one of the three signals ("ctrl+c received, exit
// process...", ...); empty for any other signal.
const char* terminationLine(int signal);

}  // namespace host
}  // namespace qlm
