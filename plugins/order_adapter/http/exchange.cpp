// The handler frame of the order interface's HTTP routes (see exchange.h).
#include "http/exchange.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/service_registry.h"
#include "http/server.h"
#include "vyr_order_adapter.h"

namespace vyr {
namespace http {

namespace {

// Nesting deeper than this is refused before parsing: copying or writing
// a deeper document recurses once per level and would exhaust the stack.
constexpr size_t kMaxNesting = 512;

// The deepest nesting of arrays and objects in a JSON text, counted
// outside strings; stops counting once past kMaxNesting.
size_t nestingDepth(const std::string& text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > kMaxNesting) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

nlohmann::json parseStrict(const std::string& text) {
  if (nestingDepth(text) > kMaxNesting) {
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(kMaxNesting) + " levels");
  }
  return nlohmann::json::parse(text);
}

Exchange::Exchange(const RouteInfo& route, const Settings& settings, const httplib::Request& request,
                   httplib::Response& response, const httplib::ContentReader* reader)
    : route_(route),
      settings_(settings),
      request_(request),
      response_(response),
      reader_(reader),
      start_(settings.monotonicNs()) {}

std::string Exchange::peer() const { return request_.remote_addr + ":" + std::to_string(request_.remote_port); }

std::string Exchange::header(const char* name) const {
  return request_.has_header(name) ? request_.get_header_value(name) : std::string();
}

void Exchange::accessLine() const {
  QLM_LOG_FN(debug, route_.function, route_.name, peer(), header("Host"), header("Connection"),
             header("User-Agent"), workers());
}

bool Exchange::readBody(std::string& body) {
  body.clear();
  if (!reader_) return true;
  // A declared length beyond the limit is refused before anything is read.
  if (request_.has_header("Content-Length")) {
    const std::string declared = request_.get_header_value("Content-Length");
    const uint64_t length = std::strtoull(declared.c_str(), nullptr, 10);
    if (length > route_.maxBody) {
      refuseBody("request body too large", length);
      return false;
    }
  }
  bool tooLarge = false;
  const bool whole = (*reader_)([&](const char* data, size_t size) {
    if (size > route_.maxBody - body.size()) {
      tooLarge = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (tooLarge) {
    refuseBody("request body too large", body.size());
    body = std::string();
    return false;
  }
  if (!whole) {
    // The client went away or stalled inside the body.
    QLM_LOG_FN(warning, route_.function, route_.name, "request body incomplete", peer(), body.size());
    Server::closeAfterReply(response_);
    body = std::string();
    return false;
  }
  return true;
}

void Exchange::refuseBody(const char* why, uint64_t size) {
  QLM_LOG_FN(warning, route_.function, route_.name, why, peer(), size, route_.maxBody);
  response_.status = 413;
  response_.body.clear();
  Server::closeAfterReply(response_);
}

void Exchange::bodyLine(const std::string& body) const {
  QLM_LOG_FN_RAW(info, route_.function, route_.name + ": " + body);
}

void Exchange::replyParseError(const std::exception& e, bool plainText) {
  QLM_LOG_FN_RAW(error, route_.function, route_.name + ": " + e.what());
  if (plainText) return replyText(400, kParseErrorText);
  replyError(400, kParseError, kParseErrorText);
}

int64_t Exchange::elapsedMs() const { return (settings_.monotonicNs() - start_) / 1000000; }

void Exchange::timingLine() const { QLM_LOG_FN(debug, route_.function, route_.timingTag, elapsedMs()); }

void Exchange::reply(nlohmann::json data) {
  VyrOrderAdapter::setJsonResponse(response_, std::move(data), std::string(), 200);
}

void Exchange::replyError(int status, int32_t code, const std::string& msg) {
  VyrOrderAdapter::setJsonResponse(response_, nlohmann::json::object(), VyrOrderAdapter::makeCodeMessage(code, msg),
                                   status);
}

void Exchange::replyText(int status, const std::string& text) {
  response_.status = status;
  response_.set_content(text, "text/plain");
}

void Exchange::replyJsonText(const std::string& text, int status) {
  response_.status = status;
  response_.set_content(text, "application/json");
}

bool Exchange::serviceAvailable(const std::string& plugin, const std::string& service, bool plainText) {
  qlm::core::BaseService* found = nullptr;
  if (qlm::core::ServiceRegistry::instance().find(plugin, service, found) == qlm::core::ServiceLookup::Found) {
    return true;
  }
  const std::string text = plugin + "." + service + " not available";
  QLM_LOG_FN(warning, route_.function, route_.name, text, peer());
  if (plainText) {
    replyText(503, text);
  } else {
    replyError(503, kNotFound, text);
  }
  return false;
}

}  // namespace http
}  // namespace vyr
