// The handler frame of the order interface's HTTP routes: one Exchange per
// request, made by the route table around the request, the response and
// (on POST routes) the content reader. It writes the frame's log lines
// with the route's Function attribute, reads the body within the route's
// limit, runs the route's work in the guarded block that answers 50000
// "parse json error", and builds every kind of reply the routes give.
//
//   void VyrOrderAdapter::PostThing(vyr::http::Exchange& ex) {
//     ex.postJson([&](nlohmann::json& request) {
//       if (!request.is_object()) return ex.replyError(400, 50001, "...");
//       ex.reply();
//     });
//   }
#pragma once

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/settings.h"
#include "utils/logger/logger.h"

namespace vyr {
namespace http {

// Parses a whole text as one JSON value, strictly: no comments, nothing
// but white space after the value, text only as valid UTF-8, nesting at
// most 512 levels deep. Raises an exception of the standard family
// otherwise.
nlohmann::json parseStrict(const std::string& text);

// What the frame knows of a route.
struct RouteInfo {
  std::string name;      // the path without its slash and pattern: "orderDetails"
  std::string function;  // Function attribute: "VyrOrderAdapter::HTTP_API::GetOrderDetails::operator ()"
  std::string timingTag;  // tag of the route's timing line, empty when it has none
  size_t maxBody = kMaxBody;
};

class Exchange {
 public:
  enum class Outcome {
    Done,      // the route's work ran and replied
    Failed,    // an exception ended it: replied 400, 50000 "parse json error"
    Refused,   // the body was too large or did not arrive whole: nothing parsed
  };

  // Reply codes and texts shared by the routes.
  static constexpr int32_t kParseError = 50000;
  static constexpr int32_t kBadMember = 50001;
  static constexpr int32_t kNotFound = 50002;
  static constexpr int32_t kRefused = 50003;
  // The dispatcher could not store the command (HTTP 500); the text says why.
  static constexpr int32_t kStoreFailed = 50004;
  static constexpr int kStoreFailedStatus = 500;
  static constexpr const char* kParseErrorText = "parse json error";

  Exchange(const RouteInfo& route, const Settings& settings, const httplib::Request& request,
           httplib::Response& response, const httplib::ContentReader* reader);
  // Gives back the exchange's share of the body budget.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  const httplib::Request& request() const { return request_; }
  httplib::Response& response() { return response_; }
  const std::string& name() const { return route_.name; }
  const std::string& function() const { return route_.function; }

  // The client's address and port joined by ":".
  std::string peer() const;
  // A request header's first value (any letter case), empty when absent.
  std::string header(const char* name) const;
  // The worker count of the server settings.
  size_t workers() const { return settings_.server.workers; }

  // Access line, debug: [name][address:port|host|connection|user agent|workers].
  void accessLine() const;
  // Reads the whole body within the route's limit and the process's body
  // budget (kBodyBudget bytes of bodies held at once by all exchanges, of
  // which kChunkedBodyBudget by bodies sent without a length, and all
  // workers but 8 (a quarter of a smaller pool) reading bodies at once). A
  // POST with neither a length nor chunks has the empty body at once. False
  // when the body is too large (413, the connection closed), does not fit
  // the budget (503, the connection closed) or did not arrive whole (the
  // connection closed): the route then does nothing more. The exchange
  // holds its share of the budget until it ends.
  bool readBody(std::string& body);
  bool readBody(std::vector<char>& body);
  // Body line, info: "name: body".
  void bodyLine(const std::string& body) const;
  // Runs `work` in the guarded block: an exception of the standard family
  // is logged ("name: what") and answered 400, 50000 "parse json error"
  // (the plain text "parse json error" when `plainText`).
  template <typename Work>
  Outcome guarded(Work&& work, bool plainText = false);
  // The POST frame: access line, body, body line, then in the guarded block
  // the body parsed strictly as one JSON value and handed to `work`.
  template <typename Work>
  Outcome postJson(Work&& work);
  // Timing line, debug: [timing tag][milliseconds since the exchange began].
  void timingLine() const;
  // Whole milliseconds since the exchange began.
  int64_t elapsedMs() const;

  // ---- replies ----
  // An ApiReply: `data` under the envelope of code 0, "ok", status 200.
  void reply(nlohmann::json data = nlohmann::json::object());
  // An ApiReply of an empty object under the envelope of `code` and `msg`.
  void replyError(int status, int32_t code, const std::string& msg);
  // A plain text ("text/plain").
  void replyText(int status, const std::string& text);
  // A JSON text as it is ("application/json").
  void replyJsonText(const std::string& text, int status = 200);
  // True when `plugin` is published and offers `service`. Otherwise a
  // warning line and the reply 503, 50002 "<plugin>.<service> not
  // available" (as plain text when `plainText`): nothing may be handed on.
  bool serviceAvailable(const std::string& plugin, const std::string& service, bool plainText = false);

 private:
  void replyParseError(const std::exception& e, bool plainText = false);
  // The body's refusal: 413 and a closed connection.
  void refuseBody(const char* why, uint64_t size);
  // The budget's refusal: 503 and a closed connection; returns false.
  bool refuseBusy(uint64_t size);
  template <typename Buffer>
  bool readBodyInto(Buffer& body);
  // Raises the exchange's share of the budget to `bytes`; false when the
  // budget has no room.
  bool reserve(size_t bytes);

  const RouteInfo& route_;
  const Settings& settings_;
  const httplib::Request& request_;
  httplib::Response& response_;
  const httplib::ContentReader* reader_;
  const int64_t start_;
  size_t reserved_ = 0;   // bytes of the body budget this exchange holds
  bool chunked_ = false;  // the body came without a length: reserved_ counts in the chunked part too
};

template <typename Work>
Exchange::Outcome Exchange::guarded(Work&& work, bool plainText) {
  try {
    work();
    return Outcome::Done;
  } catch (const std::exception& e) {
    replyParseError(e, plainText);
    return Outcome::Failed;
  }
}

template <typename Work>
Exchange::Outcome Exchange::postJson(Work&& work) {
  accessLine();
  std::string body;
  if (!readBody(body)) return Outcome::Refused;
  bodyLine(body);
  return guarded([&] {
    nlohmann::json request = parseStrict(body);
    body = std::string();
    work(request);
  });
}

}  // namespace http
}  // namespace vyr
