// The storage operations' scope timer (see db_time_logger.h).
#include "storekeep/db_time_logger.h"

#include <chrono>

#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace db {

// Times a scope on a steady clock and writes at most one debug line for it. Construction reads the
// start, marks add labelled readings, and the first log call, explicit or from the destructor,
// settles the outcome.
int64_t DBTimeLogger::steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Members initialise in declaration order, so clock_ must be declared before startNs_, which calls
// it.
DBTimeLogger::DBTimeLogger(std::string name, Clock clock)
    : name_(std::move(name)), clock_(clock ? clock : &DBTimeLogger::steadyNowNs), startNs_(clock_()) {}

DBTimeLogger::~DBTimeLogger() {
  try {
    if (!logged_) log();
  } catch (...) {
    // A destructor never throws; a failed log line is dropped.
  }
}

void DBTimeLogger::mark(const std::string& label) { marks_.emplace_back(label, clock_()); }

// Each figure is the time since the previous mark, cut to whole milliseconds: start 0, "lock" at
// 3,900,000 ns and totalMs 12 give "lock|3|total|12".
std::string DBTimeLogger::text(int64_t totalMs) const {
  std::string out;
  int64_t previous = startNs_;
  for (const auto& m : marks_) {
    out += m.first;
    out += '|';
    out += std::to_string((m.second - previous) / 1000000);
    out += '|';
    previous = m.second;
  }
  out += "total|";
  out += std::to_string(totalMs);
  return out;
}

// The flag is set before the threshold test, so a scope found too short stays unlogged even if it
// runs on.
void DBTimeLogger::log() {
  if (logged_) return;
  logged_ = true;
  const int64_t totalMs = (clock_() - startNs_) / 1000000;
  if (totalMs < kMinLoggedMs) return;
  QLM_LOG(debug, "DBTimeLogger", name_, text(totalMs));
}

}  // namespace db
}  // namespace utils
}  // namespace qlm
