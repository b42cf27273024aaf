// Collapsing of repeated log lines (see repeat_filter.h).
#include "repeat_filter.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/trivial.hpp>

namespace qlm {
namespace log {

// Turns a record's severity, function and message into a key, then looks up when that key was last
// written to decide whether the line passes.
bool RepeatFilter::pass(const boost::log::record_view& record, std::string& note) {
  note.clear();
  const auto severity = boost::log::extract<boost::log::trivial::severity_level>("Severity", record);
  if (!severity || *severity < boost::log::trivial::warning) return true;
  std::string key = std::to_string(static_cast<int>(*severity));
  // The separator keeps the fields apart, so "ab" with "c" and "a" with "bc" give different keys.
  key += '\x1f';
  if (const auto function = boost::log::extract<std::string>("Function", record)) key += *function;
  key += '\x1f';
  if (const auto message = boost::log::extract<std::string>("Message", record)) key += *message;
  return pass(key, Clock::now(), note);
}

bool RepeatFilter::pass(const std::string& key, Clock::time_point now, std::string& note) {
  note.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = seen_.find(key);
  if (found == seen_.end()) {
    // Clearing also loses the counts of lines left out so far.
    if (seen_.size() >= kMaxKeys) seen_.clear();
    seen_.emplace(key, Seen{now, 0});
    return true;
  }
  Seen& seen = found->second;
  // A line left out does not move the written time. With a 10 s window and one line a second, 0 s
  // is written, 1 to 9 s are left out, and 10 s is written with a count of 9.
  if (now - seen.written < window_) {
    ++seen.left;
    return false;
  }
  if (seen.left > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - seen.written).count();
    note = " [repeated " + std::to_string(seen.left) + " times in the last " + std::to_string(seconds) + " s]";
  }
  seen = Seen{now, 0};
  return true;
}

}  // namespace log
}  // namespace qlm
