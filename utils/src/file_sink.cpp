// The "CollapsingTextFile" sink of log.cfg (see file_sink.h).
#include "file_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_settings.hpp>
#include <boost/make_shared.hpp>

#include "repeat_filter.h"

namespace qlm {
namespace log {
namespace {

namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

// Boost.Log's rotating file behind the repeat filter.
class CollapsingFileBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
 public:
  CollapsingFileBackend(boost::shared_ptr<sinks::text_file_backend> file, RepeatFilter::Clock::duration window)
      : file_(std::move(file)), repeats_(window) {}

  // The line arrives already formatted. The filter either drops the record or lets it through,
  // possibly with a note to append. synchronized_feeding makes the frontend serialise these calls,
  // so the filter's state needs no lock here.
  void consume(const boost::log::record_view& record, const std::string& line) {
    std::string note;
    if (!repeats_.pass(record, note)) return;
    if (note.empty()) {
      file_->consume(record, line);
    } else {
      file_->consume(record, line + note);
    }
  }
  void flush() { file_->flush(); }

 private:
  boost::shared_ptr<sinks::text_file_backend> file_;
  RepeatFilter repeats_;
};

// Only the exact texts "true" and "1" switch a setting on; "True" or "yes" count as off, without
// an error.
bool flag(const std::string& text) { return text == "true" || text == "1"; }

uintmax_t number(const std::string& name, const std::string& text) {
  try {
    size_t used = 0;
    const unsigned long long value = std::stoull(text, &used);
    // The whole text must be consumed: for "10MB" stoull stops after 2 of 4 characters, and the
    // call ends in the exception below. Failures of stoull itself end there too, so the message
    // names the setting.
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  throw std::invalid_argument("TextFile: " + name + " is not a number: " + text);
}

// Turns one sink section of the settings into a ready sink. A setting that is absent yields an
// empty optional and leaves the default in place.
class CollapsingFileFactory : public boost::log::sink_factory<char> {
 public:
  // Configures the file backend first, then wraps it in the repeat filter and the frontend. A bad
  // number or time throws before anything is returned.
  boost::shared_ptr<sinks::sink> create_sink(const settings_section& settings) override {
    auto file = boost::make_shared<sinks::text_file_backend>();
    if (auto v = settings["FileName"].get()) file->set_file_name_pattern(*v);
    if (auto v = settings["RotationSize"].get()) file->set_rotation_size(number("RotationSize", *v));
    // The interval takes precedence: RotationTimePoint is read only when RotationInterval is
    // absent. Rotation by size works alongside either.
    if (auto v = settings["RotationInterval"].get()) {
      file->set_time_based_rotation(sinks::file::rotation_at_time_interval(
          boost::posix_time::seconds(static_cast<long>(number("RotationInterval", *v)))));
    } else if (auto v = settings["RotationTimePoint"].get()) {
      unsigned hour = 0, minute = 0, second = 0;
      char end = 0;
      // The trailing %c catches extra text: "12:30:00" converts 3 items, "12:30:00x" converts 4
      // and "12:30" only 2, so just the first passes. The values are unsigned, so upper bounds are
      // enough.
      if (std::sscanf(v->c_str(), "%u:%u:%u%c", &hour, &minute, &second, &end) != 3 || hour > 23 || minute > 59 ||
          second > 59) {
        throw std::invalid_argument("TextFile: RotationTimePoint is not hh:mm:ss: " + *v);
      }
      file->set_time_based_rotation(sinks::file::rotation_at_time_point(
          static_cast<unsigned char>(hour), static_cast<unsigned char>(minute), static_cast<unsigned char>(second)));
    }
    if (auto v = settings["Append"].get()) {
      if (flag(*v)) file->set_open_mode(std::ios_base::out | std::ios_base::app);
    }
    if (auto v = settings["AutoFlush"].get()) file->auto_flush(flag(*v));
    // The three limits and the scan belong to the collector, so without a Target they are not read
    // at all.
    if (auto target = settings["Target"].get()) {
      // The largest value stands for no limit. The parentheses around max keep a macro of that
      // name from expanding.
      uintmax_t maxSize = (std::numeric_limits<uintmax_t>::max)();
      uintmax_t minFree = 0;
      uintmax_t maxFiles = (std::numeric_limits<uintmax_t>::max)();
      if (auto v = settings["MaxSize"].get()) maxSize = number("MaxSize", *v);
      if (auto v = settings["MinFreeSpace"].get()) minFree = number("MinFreeSpace", *v);
      if (auto v = settings["MaxFiles"].get()) maxFiles = number("MaxFiles", *v);
      file->set_file_collector(sinks::file::make_collector(keywords::target = *target, keywords::max_size = maxSize,
                                                           keywords::min_free_space = minFree,
                                                           keywords::max_files = maxFiles));
      // Scanning needs the collector set just above, and "Matching" also needs the file name
      // pattern set at the top. It brings files from earlier runs under the limits. Other values
      // scan nothing.
      if (auto v = settings["ScanForFiles"].get()) {
        if (*v == "All") file->scan_for_files(sinks::file::scan_all);
        else if (*v == "Matching") file->scan_for_files(sinks::file::scan_matching);
      }
    }
    std::chrono::seconds window = RepeatFilter::kWindow;
    if (auto v = settings["RepeatWindow"].get()) {
      // A day at most: a window beyond it would hide a fault for good.
      window = std::chrono::seconds(std::min<uintmax_t>(number("RepeatWindow", *v), 86400));
    }
    // A synchronous sink writes on the thread that logs, so a slow disk holds up the caller.
    auto sink = boost::make_shared<sinks::synchronous_sink<CollapsingFileBackend>>(
        boost::make_shared<CollapsingFileBackend>(file, window));
    if (auto v = settings["Filter"].get()) sink->set_filter(boost::log::parse_filter(*v));
    if (auto v = settings["Format"].get()) sink->set_formatter(boost::log::parse_formatter(*v));
    return sink;
  }
};

}  // namespace

// Call this before the log settings are loaded, because Boost.Log looks the sink name up in its
// registry at that time.
void registerFileSinkFactory() {
  boost::log::register_sink_factory("CollapsingTextFile", boost::make_shared<CollapsingFileFactory>());
}

}  // namespace log
}  // namespace qlm
