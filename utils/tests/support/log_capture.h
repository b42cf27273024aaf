// Collects the log records written while it lives, one line per record:
// "<Severity>|<Plugin>|<Function>|<message>".
#pragma once

#include <sstream>
#include <string>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace qlm_test {

class LogCapture {
 public:
  using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

  LogCapture() : stream_(boost::make_shared<std::ostringstream>()) {
    namespace expr = boost::log::expressions;
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(stream_);
    backend->auto_flush(true);
    sink_ = boost::make_shared<Sink>(backend);
    sink_->set_formatter(expr::stream << expr::attr<boost::log::trivial::severity_level>("Severity") << "|"
                                      << expr::attr<std::string>("Plugin") << "|"
                                      << expr::attr<std::string>("Function") << "|" << expr::smessage);
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    sink_->flush();
    auto locked = sink_->locked_backend();  // no record is written meanwhile
    return stream_->str();
  }

 private:
  boost::shared_ptr<std::ostringstream> stream_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace qlm_test
