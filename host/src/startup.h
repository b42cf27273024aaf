// The host's start-up sequence, from the first line of main to the
// heartbeat. Every failure after the logging set-up ends the process
// through exitQLM.
#pragma once

namespace qlm {
namespace host {

// Runs the whole host; returns only the exit code of an early ending (the
// option stage, --help, --version, a failed logging set-up).
int runHost(int argc, char** argv);

}  // namespace host
}  // namespace qlm
