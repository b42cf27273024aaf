// Collects the log records written while it lives, through a Boost.Log sink
// added to the process-wide logging core. The records can be read one by one
// (severity, Plugin and Function attributes, message) or as text, one line
// per record: "<Severity>|<Plugin>|<Function>|<message>".
#pragma once

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/make_shared.hpp>

namespace qlm_test {

struct LogLine {
  boost::log::trivial::severity_level severity = boost::log::trivial::info;
  bool hasSeverity = false;  // a record without the attribute prints no severity
  std::string plugin;
  std::string function;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() : backend_(boost::make_shared<Backend>()), sink_(boost::make_shared<Sink>(backend_)) {
    boost::log::core::get()->add_sink(sink_);
  }
  ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    return backend_->lines;
  }

  // All records so far, one line each; a message that ends in a line break
  // gets no second one.
  std::string text() const {
    std::ostringstream out;
    for (const auto& l : lines()) {
      std::ostringstream line;
      if (l.hasSeverity) line << l.severity;
      line << "|" << l.plugin << "|" << l.function << "|" << l.message;
      const std::string s = line.str();
      out << s;
      if (s.back() != '\n') out << '\n';
    }
    return out.str();
  }

  // Messages at one severity, in order.
  std::vector<std::string> messages(boost::log::trivial::severity_level severity) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.hasSeverity && l.severity == severity) out.push_back(l.message);
    return out;
  }

  // Messages (any severity) that contain `part`.
  std::vector<std::string> containing(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.message.find(part) != std::string::npos) out.push_back(l.message);
    return out;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(backend_->mutex);
    backend_->lines.clear();
  }

 private:
  struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
    void consume(const boost::log::record_view& rec) {
      LogLine line;
      if (auto s = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec)) {
        line.severity = *s;
        line.hasSeverity = true;
      }
      if (auto p = boost::log::extract<std::string>("Plugin", rec)) line.plugin = *p;
      if (auto f = boost::log::extract<std::string>("Function", rec)) line.function = *f;
      if (auto m = boost::log::extract<std::string>("Message", rec)) line.message = *m;
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(std::move(line));
    }
    std::mutex mutex;  // guards lines
    std::vector<LogLine> lines;
  };
  using Sink = boost::log::sinks::synchronous_sink<Backend>;

  boost::shared_ptr<Backend> backend_;
  boost::shared_ptr<Sink> sink_;
};

}  // namespace qlm_test
