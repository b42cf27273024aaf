// Logging never ends the process: a sink that fails to write (no file
// handle, no space, no inode) loses that record, the failure is counted and
// reported on standard error (at most once a minute), and the sink tries
// again with the next record. Logger::initFromConfig installs this.
#pragma once

#include <cstdint>

namespace qlm {
namespace log {

// Records lost to failing sinks since the start.
uint64_t sinkFailures();

}  // namespace log
}  // namespace qlm
