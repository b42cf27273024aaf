// Construction of the two process-wide loggers and the log set-up from
// log.cfg. This file is compiled into the utils shared library only, so there
// is exactly one definition of each logger's construct_logger() per process.
#include "utils/logger/logger.h"
#include "utils/logger/sink_failures.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/from_stream.hpp>

#include "console_sink.h"
#include "file_sink.h"

BOOST_LOG_GLOBAL_LOGGER_INIT(coreLogger, qlm::log::LoggerType) {
  return qlm::log::LoggerType(boost::log::keywords::channel = "core");
}

BOOST_LOG_GLOBAL_LOGGER_INIT(debugLogger, qlm::log::LoggerType) {
  return qlm::log::LoggerType(boost::log::keywords::channel = "debug");
}

namespace {
// Builds both loggers while the library is loaded, before any thread of the
// program exists: the first get() of a global logger is not meant to race
// with a second thread's first get().
struct BuildLoggersAtLoad {
  BuildLoggersAtLoad() {
    coreLogger::get();
    debugLogger::get();
  }
} buildLoggersAtLoad;
}  // namespace

namespace qlm {
namespace log {

std::atomic<unsigned> openSeverities{~0u};

std::string functionName(const char* pretty) {
  if (!pretty) return std::string();
  const std::string s(pretty);
  // Find the '(' that opens the parameter list: the first one outside any
  // template brackets that is not part of "operator()".
  int depth = 0;
  size_t open = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      if (i >= 8 && s.compare(i - 8, 8, "operator") == 0 && i + 1 < s.size() && s[i + 1] == ')') {
        i += 1;
        continue;
      }
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return s;
  // The name starts after the last space outside template brackets.
  depth = 0;
  size_t start = 0;
  for (size_t i = open; i-- > 0;) {
    const char c = s[i];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  std::string name = s.substr(start, open - start);
  // Pointer or reference return types leave their sigil in front.
  while (!name.empty() && (name[0] == '*' || name[0] == '&')) name.erase(0, 1);
  return name;
}

namespace {
std::once_flag factoriesOnce;

// Failed sink writes since the start, and when the console last heard of
// them. A sink that fails (no file handle, no space, no inode left) must not
// end the process: the record is dropped, counted, and the sink tries again
// with the next record (a file sink opens its file anew).
std::atomic<uint64_t> failedRecords{0};
std::atomic<int64_t> lastFailureReport{std::numeric_limits<int64_t>::min()};
constexpr int64_t kFailureReportSeconds = 60;

void reportSinkFailure(const char* what) {
  const uint64_t count = ++failedRecords;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastFailureReport.load();
  const bool reportedLately = last != std::numeric_limits<int64_t>::min() && now - last < kFailureReportSeconds;
  if (reportedLately || !lastFailureReport.compare_exchange_strong(last, now)) return;
  // Straight to the console: the logging core is what failed.
  std::fprintf(stderr, "[logging] a log sink failed (%llu records lost so far), retrying with the next record: %s\n",
               static_cast<unsigned long long>(count), what);
  std::fflush(stderr);
}

void onSinkException() {
  try {
    throw;
  } catch (const std::exception& e) {
    reportSinkFailure(e.what());
  } catch (...) {
    reportSinkFailure("unknown exception");
  }
}
// True when no Filter of the settings text reads an attribute that differs
// from record to record when it opens (the common attributes: line number,
// time, process and thread): the severity alone then decides whether a
// record opens. The Plugin and Function attributes are added after a
// record opened, so no filter sees them at that point.
bool filtersReadSeverityOnly(const std::string& settings) {
  static const std::regex filterLine(R"(^\s*Filter\s*=(.*)$)", std::regex::multiline);
  static const std::regex attribute(R"(%([^%]*)%)");
  for (std::sregex_iterator f(settings.begin(), settings.end(), filterLine), end; f != end; ++f) {
    const std::string value = (*f)[1].str();
    for (std::sregex_iterator a(value.begin(), value.end(), attribute); a != end; ++a) {
      const std::string name = (*a)[1].str();
      if (name == "LineID" || name == "TimeStamp" || name == "ProcessID" || name == "ThreadID") return false;
    }
  }
  return true;
}

// The severities a record of either logger is opened at under the present
// sinks and filters: a record is opened (and dropped unwritten) per level.
unsigned severitiesOpened() {
  unsigned mask = 0;
  for (int level = boost::log::trivial::trace; level <= boost::log::trivial::fatal; ++level) {
    const auto severity = static_cast<boost::log::trivial::severity_level>(level);
    for (LoggerType* logger : {&coreLogger::get(), &debugLogger::get()}) {
      if (logger->open_record(boost::log::keywords::severity = severity)) mask |= 1u << level;
    }
  }
  return mask;
}

void registerFactories() {
  boost::log::register_simple_formatter_factory<boost::log::trivial::severity_level, char>("Severity");
  boost::log::register_simple_filter_factory<boost::log::trivial::severity_level, char>("Severity");
  registerConsoleSinkFactory();
  registerFileSinkFactory();
}
}  // namespace

}  // namespace log

void Logger::initFromConfig(const std::string& path) {
  std::call_once(log::factoriesOnce, log::registerFactories);
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot open log settings file " + path);
  std::ostringstream text;
  text << file.rdbuf();
  const std::string settings = text.str();
  boost::log::add_common_attributes();
  boost::log::core::get()->set_exception_handler(&log::onSinkException);
  // Every record opens while the sinks change.
  log::openSeverities.store(~0u);
  try {
    std::istringstream in(settings);
    boost::log::init_from_stream(in);
  } catch (const std::exception& e) {
    throw std::runtime_error("bad log settings in " + path + ": " + e.what());
  }
  if (log::filtersReadSeverityOnly(settings)) log::openSeverities.store(log::severitiesOpened());
}

void Logger::flush() {
  try {
    boost::log::core::get()->flush();
  } catch (...) {
    log::onSinkException();
  }
}

uint64_t log::sinkFailures() { return failedRecords.load(); }

void Logger::destroy() {
  auto core = boost::log::core::get();
  try {
    core->flush();
  } catch (...) {
    log::onSinkException();
  }
  core->remove_all_sinks();
  log::openSeverities.store(~0u);
}

}  // namespace qlm
