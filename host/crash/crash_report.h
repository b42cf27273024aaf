// Crash reports: a text report written when the process receives a fatal
// signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT).
//
// The handler runs on an alternate signal stack and uses only
// async-signal-safe calls: everything it needs that is not safe to compute
// inside a signal handler (processor name, system text, executable name, the
// local time offset, the report folder) is prepared by install() and
// setReportDir(). The first crash writes "<exe>_[d-m_h-m-s].RPT" into the
// report folder (the folder itself is created when missing, its parent must
// exist), prints a short notice and the stack on standard error, and then
// re-raises the signal with its default action so the system can keep a
// core dump. A second crashing thread waits for the first to finish.
#pragma once

#include <string>

namespace qlm {
namespace host {
namespace crash {

// Installs the handlers (once per process; later calls only refresh the
// prepared texts) and the calling thread's alternate signal stack.
void install();

// The folder the report goes into, normally
// "<user-data dir>/diagnosis/crashes". Paths longer than 1023 bytes are
// refused (false).
bool setReportDir(const std::string& dir);

// Gives the calling thread an alternate signal stack of its own, so a stack
// overflow on that thread still writes a report. Threads that never call it
// get a report for every crash except a stack overflow.
void prepareThread();

// The text of a fatal signal as the report names it ("Invalid access to
// storage." for SIGSEGV, ...); empty for other signals.
const char* signalText(int signal);

}  // namespace crash
}  // namespace host
}  // namespace qlm
