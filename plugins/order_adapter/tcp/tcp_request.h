// One request of the robot-protocol ports as the order interface's status
// and configuration callbacks handle it: the steps both share (the header
// and body log lines, reading the body as JSON, the answer to a body that
// is not JSON) and the reply forms, each sent back on the request's
// connection through the port's server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "utils/network/nolt_tcp_server.h"
#include "utils/network/protocol_header.h"
#include "utils/network/tcp_session.h"

namespace vyr {

// Reply codes and texts shared by both ports.
constexpr uint16_t kUnknownApiCode = 60001;
constexpr uint16_t kDataRegionCode = 60002;
constexpr uint16_t kExceptionCode = 40199;
constexpr uint16_t kBodyNotJsonNotice = 57005;
constexpr const char* kUnknownApiText = "unknown api type";
constexpr const char* kNotJsonText = "error data region";
constexpr const char* kNotObjectText = "error data region, data is not JSON object";

// The deepest nesting of arrays and objects a request body may have: far
// beyond any status or configuration request. A deeper body is refused as
// not JSON before any document is built from it.
constexpr size_t kMaxRequestDepth = 128;

class TcpRequest {
 public:
  using Server = qlm::utils::network::tcp::NoltTCPServer;
  using Session = qlm::utils::network::tcp::TCPSession;

  // function: the Function attribute of every line this request writes;
  // api: "status" or "config", as the parse failure lines name the port.
  TcpRequest(const char* function, const char* api, const std::vector<uint8_t>& body,
             std::shared_ptr<Session> connection, std::shared_ptr<qlm::ProtocolHeader> header,
             std::shared_ptr<Server> server);

  uint16_t type() const { return header_->type; }
  const char* function() const { return function_; }

  // Logs the header, then reads the body into `document` (an empty body is
  // the empty object) and logs it. A body that is not JSON is logged,
  // answered 60002 "error data region", raises notice 57005 and gives false.
  bool read(nlohmann::json& document);

  // Answers 60002 "error data region, data is not JSON object" and then
  // logs the port's parse error line for it.
  void refuseNotObject();
  // Logs "unknown api type" and answers 60001.
  void refuseUnknownType();
  // The line of an exception while answering, then 40199 with its text.
  void refuseException(const std::string& what, const nlohmann::json& request, const nlohmann::json& reply);

  // Replies: success without data, a JSON document, bytes, and the two error
  // forms.
  void ok();
  void json(const nlohmann::json& reply);
  void bytes(const std::vector<uint8_t>& reply);
  void error(uint16_t code, const std::string& text);
  void paramError(uint16_t code, const std::string& text);

 private:
  const char* function_;
  const char* api_;
  const std::vector<uint8_t>& body_;
  std::shared_ptr<Session> connection_;
  std::shared_ptr<qlm::ProtocolHeader> header_;
  std::shared_ptr<Server> server_;
};

}  // namespace vyr
