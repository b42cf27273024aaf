// The shared steps and reply forms of a robot-protocol request (see
// tcp_request.h).
#include "tcp/tcp_request.h"

#include <exception>
#include <utility>

#include "core/param_log.h"
#include "utils/error_codes.h"
#include "utils/json_reader.h"

namespace vyr {

namespace {

// Compact JSON text for log lines; text that is not valid UTF-8 is replaced.
std::string compact(const nlohmann::json& value) {
  // The replace handler matters because the default one throws on invalid UTF-8, and a log line
  // must not end the request.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The body is kept as a reference, not copied, so the caller's bytes must outlive this object. The
// pointers are moved in and share ownership.
TcpRequest::TcpRequest(const char* function, const char* api, const std::vector<uint8_t>& body,
                       std::shared_ptr<Session> connection, std::shared_ptr<qlm::ProtocolHeader> header,
                       std::shared_ptr<Server> server)
    : function_(function),
      api_(api),
      body_(body),
      connection_(std::move(connection)),
      header_(std::move(header)),
      server_(std::move(server)) {}

bool TcpRequest::read(nlohmann::json& document) {
  const qlm::ProtocolHeader& h = *header_;
  // The braces widen each field to an unsigned number and would not compile for a conversion that
  // could lose bits.
  QLM_PARAM_LOG(debug, function_,
                qlm::formatLogArgs("NetworkCmdHeader", unsigned{h.sync}, unsigned{h.version}, unsigned{h.number},
                                   unsigned{h.length}, unsigned{h.type}, unsigned{h.typeCopy}, unsigned{h.reserved},
                                   unsigned{h.tail0}, unsigned{h.tail1}));
  document = nlohmann::json::object();
  // An empty body leaves the empty object in place, so it passes a caller's check for an object
  // and its members simply count as absent.
  if (body_.empty()) return true;
  const std::string body = text(body_);
  std::string why;
  if (qlm::utils::json::read(body, document, why, {body.size(), kMaxRequestDepth})) {
    QLM_PARAM_LOG(debug, function_, qlm::formatLogArgs("NetworkJSON", qlm::utils::json::logPrefix(compact(document))));
    return true;
  }
  // Drops whatever the failed read left, so the caller sees an empty object.
  document = nlohmann::json::object();
  QLM_PARAM_LOG(error, function_, qlm::formatLogArgs("NetworkJSON", qlm::utils::json::logPrefix(body)));
  // The client gets the fixed text; the parser's reason goes only into the log line below.
  error(kDataRegionCode, kNotJsonText);
  qlm::ErrorCodes::Instance()->setNotice(kBodyNotJsonNotice, "");
  QLM_PARAM_LOG(error, function_,
                qlm::formatLogArgs("Text", std::string("Parse JSON error in ") + api_ + " api: " + why));
  return false;
}

// Meant for a body such as [1,2], which read accepts as valid JSON. The code is the same as for
// unreadable text, so a client tells the two apart by the message, and no notice is raised here.
void TcpRequest::refuseNotObject() {
  error(kDataRegionCode, kNotObjectText);
  QLM_PARAM_LOG(
      error, function_,
      qlm::formatLogArgs("Text", std::string("Parse JSON error in ") + api_ + " api, data is not JSON object"));
}

void TcpRequest::refuseUnknownType() {
  QLM_PARAM_LOG(error, function_, std::string(kUnknownApiText));
  error(kUnknownApiCode, kUnknownApiText);
}

// The reply is logged as far as it had been filled when the exception came. The client receives
// only the exception's text.
void TcpRequest::refuseException(const std::string& what, const nlohmann::json& request, const nlohmann::json& reply) {
  QLM_PARAM_LOG(error, function_,
                qlm::formatLogArgs("Text", "e.what:" + what + "\n type:" + std::to_string(type()) + "\n req:" +
                                               qlm::utils::json::logPrefix(compact(request)) +
                                               "\n res:" + qlm::utils::json::logPrefix(compact(reply))));
  error(kExceptionCode, what);
}

void TcpRequest::ok() { Server::resTCP(server_->getServer(), header_, connection_); }

void TcpRequest::json(const nlohmann::json& reply) {
  Server::resTCP(server_->getServer(), header_, connection_, reply, true);
}

void TcpRequest::bytes(const std::vector<uint8_t>& reply) {
  Server::resTCP(server_->getServer(), header_, connection_, reply, true);
}

void TcpRequest::error(uint16_t code, const std::string& text) {
  Server::resReqErrorTCP(server_->getServer(), header_, connection_, code, text);
}

// The status callback uses this form for a member of the wrong kind: "plugin":5 is answered with
// code 40002 and the text "plugin".
void TcpRequest::paramError(uint16_t code, const std::string& text) {
  Server::resParamErrorTCP(server_->getServer(), header_, connection_, code, text);
}

}  // namespace vyr
