// Log back-up: finished log files (every *.log of the log folder except the
// newest one, which a sink may still write, and untouched for 5 seconds) are
// gzip-compressed into "<user-data dir>/diagnosis/log/" and removed from the
// log folder. The back-up folder is kept below 1 GiB by deleting its oldest
// files.
#pragma once

#include <cstdint>
#include <string>

namespace qlm {
namespace utils {
namespace log {
namespace backup {

// Starts the back-up thread for "./log" (once; later calls do nothing). It
// runs a pass at once and then every 30 seconds until the process ends.
void start_backup();
void stop_backup();

// One pass: compresses the finished log files of logDir older than minAge
// into backupDir (created when missing), then prunes backupDir to maxBytes.
// Returns the number of files backed up; a failure is logged and the source
// file kept.
int backupOnce(const std::string& logDir, const std::string& backupDir, int64_t minAgeSeconds,
               std::uintmax_t maxBytes);

}  // namespace backup
}  // namespace log
}  // namespace utils
}  // namespace qlm
