// Collapsing of repeated log lines, shared by the sinks of log.cfg: a
// warning, error or fatal line identical to one written less than the
// window (10 s unless the sink says otherwise) ago (same severity, Function
// and message) is not written again;
// the next identical line after the window is written with the count of
// those left out. Lines below warning always pass. Private to utils.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/log/core/record_view.hpp>

namespace qlm {
namespace log {

class RepeatFilter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{10};

  explicit RepeatFilter(Clock::duration window = kWindow) : window_(window) {}

  // True when the record is to be written; `note` is then empty or the
  // text to append (" [repeated N times in the last S s]").
  bool pass(const boost::log::record_view& record, std::string& note);
  // For tests: the same with the time given.
  bool pass(const std::string& key, Clock::time_point now, std::string& note);

 private:
  struct Seen {
    Clock::time_point written;
    std::size_t left = 0;  // identical lines left out since `written`
  };
  // Lines remembered at once; past it the memory starts afresh.
  static constexpr std::size_t kMaxKeys = 4096;

  const Clock::duration window_;
  std::mutex mutex_;  // guards seen_
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace log
}  // namespace qlm
