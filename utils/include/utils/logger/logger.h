// The two process-wide loggers and the logging statements every module uses.
//
// coreLogger and debugLogger are Boost.Log global loggers. Boost.Log is
// linked dynamically and the loggers are constructed in one shared library
// (utils), so the host and every plug-in loaded with dlopen write through the
// same logger objects into the same sinks.
//
// Every record carries the attributes Function (the qualified name of the
// writing function, without its parameters) and Plugin ("Quelmar" in the
// framework, the plug-in's name in a plug-in; set per module by the build
// through QLM_PLUGIN_NAME).
//
//   QLM_LOG(info, "PubSub", topic, count);    // "[PubSub][topic|3]"
//   QLM_LOG_TEXT(warning, "plain message");    // "[Text][plain message]"
//   QLM_LOG_RAW(error, text);                  // text as given
//   QLM_LOG_FN(info, "A::b", "tag", value);    // Function given: "A::b"
#pragma once

#include <atomic>
#include <string>

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_channel_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>

#include "utils/logger/format.h"

#ifndef QLM_PLUGIN_NAME
#define QLM_PLUGIN_NAME "Quelmar"
#endif

namespace qlm {
namespace log {
using Severity = boost::log::trivial::severity_level;
using LoggerType = boost::log::sources::severity_channel_logger_mt<Severity, std::string>;

// "qlm::core::Loader::load" from a __PRETTY_FUNCTION__ text.
std::string functionName(const char* prettyFunction);

// One bit per severity a record may still open at. Opening a record the
// settings drop costs a lock of the logger, the attribute set and every
// sink's filter; with thousands of debug statements a pass that adds up,
// so the settings read by Logger::initFromConfig narrow this set to the
// severities a record opens at, unless a filter reads an attribute that
// changes from record to record (time, line or thread). Every bit is set
// otherwise, and after Logger::destroy(): the core decides then.
extern std::atomic<unsigned> openSeverities;
inline bool mayOpen(Severity level) {
  return (openSeverities.load(std::memory_order_relaxed) >> static_cast<unsigned>(level)) & 1u;
}
}  // namespace log

// Logging set-up from a Boost.Log settings file (log.cfg). initFromConfig
// throws std::runtime_error with the reason when the file is unusable.
class Logger {
 public:
  static void initFromConfig(const std::string& path);
  // Flushes and removes every sink. Safe to call more than once.
  static void destroy();
  // Flushes every sink (used before the process ends abruptly).
  static void flush();
};
}  // namespace qlm

BOOST_LOG_GLOBAL_LOGGER(coreLogger, qlm::log::LoggerType)
BOOST_LOG_GLOBAL_LOGGER(debugLogger, qlm::log::LoggerType)

// One logging statement under a given Function attribute: the function and
// message expressions are only evaluated when the record passes the core's
// filter; at a severity the settings write nowhere no record is opened.
#define QLM_LOG_AS(function, plugin, lvl, msgexpr)                                              \
  do {                                                                                          \
    if (!::qlm::log::mayOpen(::boost::log::trivial::lvl)) break;                                \
    auto& qlm_lg_ = ::coreLogger::get();                                                        \
    if (auto qlm_rec_ = qlm_lg_.open_record(                                                    \
            (::boost::log::keywords::severity = ::boost::log::trivial::lvl))) {                 \
      ::boost::log::record_ostream qlm_strm_(qlm_rec_);                                         \
      qlm_strm_ << ::boost::log::add_value("Function", std::string(function))                   \
                << ::boost::log::add_value("Plugin", std::string(plugin)) << (msgexpr);         \
      qlm_strm_.flush();                                                                        \
      qlm_lg_.push_record(std::move(qlm_rec_));                                                 \
    }                                                                                           \
  } while (0)

// One logging statement of the enclosing function.
#define QLM_LOG_WITH(plugin, lvl, msgexpr) \
  QLM_LOG_AS(::qlm::log::functionName(__PRETTY_FUNCTION__), plugin, lvl, msgexpr)

// The same statements with the Function attribute given by the caller, for
// records that carry a fixed name whatever helper writes them:
//   QLM_LOG_FN(debug, "VyrOrderAdapter::HTTP_API::GetPing::operator ()", "ping", peer);
#define QLM_LOG_FN(lvl, function, ...) \
  QLM_LOG_AS(function, QLM_PLUGIN_NAME, lvl, ::qlm::formatLogArgs(__VA_ARGS__))
#define QLM_LOG_FN_RAW(lvl, function, text) QLM_LOG_AS(function, QLM_PLUGIN_NAME, lvl, (text))

#define QLM_LOG(lvl, ...) QLM_LOG_WITH(QLM_PLUGIN_NAME, lvl, ::qlm::formatLogArgs(__VA_ARGS__))
#define QLM_LOG_TEXT(lvl, text) \
  QLM_LOG_WITH(QLM_PLUGIN_NAME, lvl, ::qlm::formatLogArgs(std::string("Text"), (text)))
#define QLM_LOG_RAW(lvl, text) QLM_LOG_WITH(QLM_PLUGIN_NAME, lvl, (text))
