// Colour console sink for log.cfg (Destination=ColorConsole); repeated
// warning and error lines are collapsed (repeat_filter.h).
#include "console_sink.h"

#include "repeat_filter.h"

#include <unistd.h>

#include <iostream>
#include <mutex>
#include <string>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_settings.hpp>

namespace qlm {
namespace log {
namespace {

namespace sinks = boost::log::sinks;
using boost::log::trivial::severity_level;

// Writes formatted log records to standard output, coloured by severity when that is a terminal.
// registerConsoleSinkFactory() ties the name ColorConsole to the factory, so it must run before
// log settings naming that destination are loaded. The factory then builds a backend for each such
// sink and applies its settings. The frontend passes records to consume() one at a time, which is
// why the repeat filter needs no lock here.
class ColorConsoleBackend
    : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
 public:
  ColorConsoleBackend() : colour_(::isatty(STDOUT_FILENO) == 1) {}

  void consume(const boost::log::record_view& rec, const std::string& text) {
    std::string note;
    if (!repeats_.pass(rec, note)) return;
    // The conditional yields a temporary string, which this const reference keeps alive until the
    // end of consume().
    const std::string& line = note.empty() ? text : text + note;
    const char* start = nullptr;
    if (colour_) {
      // Records without a Severity value and those below warning leave start null and print
      // without escape codes.
      if (auto sev = boost::log::extract<severity_level>("Severity", rec)) {
        switch (*sev) {
          case severity_level::warning: start = "\033[93m"; break;  // yellow
          case severity_level::error: start = "\033[91m"; break;    // light red
          case severity_level::fatal: start = "\033[95m"; break;    // light magenta
          default: break;
        }
      }
    }
    if (start) std::cout << start << line << "\033[0m\n";
    else std::cout << line << '\n';
    if (autoFlush_) std::cout.flush();
  }
  void flush() { std::cout.flush(); }
  void setAutoFlush(bool on) { autoFlush_ = on; }

 private:
  bool colour_;
  bool autoFlush_ = true;
  RepeatFilter repeats_;
};

class ColorConsoleFactory : public boost::log::sink_factory<char> {
 public:
  boost::shared_ptr<sinks::sink> create_sink(const settings_section& settings) override {
    auto backend = boost::make_shared<ColorConsoleBackend>();
    if (boost::optional<std::string> v = settings["AutoFlush"].get()) {
      // Any other text, "True" included, turns off the flush after each record; without the
      // setting it stays on.
      backend->setAutoFlush(*v == "true" || *v == "1");
    }
    auto sink = boost::make_shared<sinks::synchronous_sink<ColorConsoleBackend>>(backend);
    // A malformed filter or format text makes the parser throw, so no sink is returned.
    if (boost::optional<std::string> v = settings["Filter"].get()) sink->set_filter(boost::log::parse_filter(*v));
    if (boost::optional<std::string> v = settings["Format"].get()) sink->set_formatter(boost::log::parse_formatter(*v));
    return sink;
  }
};

}  // namespace

void registerConsoleSinkFactory() {
  boost::log::register_sink_factory("ColorConsole", boost::make_shared<ColorConsoleFactory>());
}

}  // namespace log
}  // namespace qlm
