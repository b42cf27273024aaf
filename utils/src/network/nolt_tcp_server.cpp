// The framework's framed TCP server and its reply forms.
#include "utils/network/nolt_tcp_server.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {

namespace {

// The reply header: the request's number, type and typeCopy; the rest new.
ProtocolHeader replyHeader(const ProtocolHeader& request) {
  // Fields not copied here keep the defaults of a new ProtocolHeader, and encodeFrame() sets the
  // length later. typeCopy is taken from the request rather than set through setType(), so a
  // request whose two type fields differ gets both back as it sent them.
  ProtocolHeader reply;
  reply.number = request.number;
  reply.type = request.type;
  reply.typeCopy = request.typeCopy;
  return reply;
}

// The JSON and the raw reply forms both end here. encodeFrame() copies the body into a new frame,
// so `body` has to stay valid only until this call returns. A null session is passed on to send()
// unchanged; only the log lines test for it.
bool sendReply(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
               const std::shared_ptr<TCPSession>& session, const uint8_t* body, std::size_t size, bool keepOpen) {
  if (!server || !request) {
    QLM_LOG(error, "TCPServer", "reply without server or request header dropped",
            session ? session->peer() : std::string());
    return false;
  }
  // A body too long for the 32-bit length field makes encodeFrame() throw std::length_error. That
  // becomes a logged `false` here, so the handler that replies need not catch it.
  try {
    return server->send(session, encodeFrame(replyHeader(*request), body, size), keepOpen);
  } catch (const std::exception& e) {
    QLM_LOG(error, "TCPServer", "reply dropped", server->port(), session ? session->peer() : std::string(),
            request->type, e.what());
    return false;
  }
}

bool sendJson(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
              const std::shared_ptr<TCPSession>& session, const nlohmann::json& reply, bool keepOpen) {
  std::string text;
  try {
    // Without error_handler_t::replace, dump() throws on a string that is not valid UTF-8, and the
    // peer would get no reply. With it, the bad bytes go out as U+FFFD. The indent of -1 keeps the
    // text on one line.
    text = reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    QLM_LOG(error, "TCPServer", "reply not serialisable, dropped", session ? session->peer() : std::string(),
            e.what());
    return false;
  }
  return sendReply(server, request, session, reinterpret_cast<const uint8_t*>(text.data()), text.size(), keepOpen);
}

// errorBody(7, "no such id") is sent as {"err_msg":"no such id","ret_code":7}.
nlohmann::json errorBody(uint16_t code, const std::string& text) {
  return nlohmann::json{{"err_msg", text}, {"ret_code", code}};
}

}  // namespace

NoltTCPServer::NoltTCPServer(unsigned short port, unsigned int handlerThreads)
    : server_(std::make_shared<TCPServer>(port, handlerThreads)) {}

// The explicit stop is needed because getServer() hands out shared ownership: a copy still held
// elsewhere would keep the TCPServer alive after this object is gone.
NoltTCPServer::~NoltTCPServer() { server_->stop(); }

void NoltTCPServer::setKeepAlive(bool on, unsigned idleSeconds, unsigned intervalSeconds, unsigned probes) {
  server_->setKeepAlive(on, idleSeconds, intervalSeconds, probes);
}

void NoltTCPServer::setCallBack(Handler handler) { server_->setHandler(std::move(handler)); }

bool NoltTCPServer::listen(bool reuseAddress) { return server_->listen(reuseAddress); }

std::shared_ptr<TCPServer> NoltTCPServer::getServer() const { return server_; }

// The plain success reply: a 14-byte body, {"ret_code":0}, behind the 16-byte header, so 30 bytes
// in all. The connection is kept open.
bool NoltTCPServer::resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                           const std::shared_ptr<TCPSession>& session) {
  return sendJson(server, request, session, nlohmann::json{{"ret_code", 0}}, true);
}

bool NoltTCPServer::resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                           const std::shared_ptr<TCPSession>& session, const nlohmann::json& reply, bool keepOpen) {
  return sendJson(server, request, session, reply, keepOpen);
}

// The bytes go out as they are, without JSON. An empty vector gives a frame of just the header,
// with length 0.
bool NoltTCPServer::resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                           const std::shared_ptr<TCPSession>& session, const std::vector<uint8_t>& reply,
                           bool keepOpen) {
  return sendReply(server, request, session, reply.data(), reply.size(), keepOpen);
}

// Same body as resParamErrorTCP(), so the peer can tell the two apart only by code and text. Both
// keep the connection open for further requests.
bool NoltTCPServer::resReqErrorTCP(const std::shared_ptr<TCPServer>& server,
                                   const std::shared_ptr<ProtocolHeader>& request,
                                   const std::shared_ptr<TCPSession>& session, uint16_t code,
                                   const std::string& text) {
  return sendJson(server, request, session, errorBody(code, text), true);
}

bool NoltTCPServer::resParamErrorTCP(const std::shared_ptr<TCPServer>& server,
                                     const std::shared_ptr<ProtocolHeader>& request,
                                     const std::shared_ptr<TCPSession>& session, uint16_t code,
                                     const std::string& text) {
  return sendJson(server, request, session, errorBody(code, text), true);
}

uint16_t NoltTCPServer::port() const { return server_->port(); }

// The destructor stops the server once more after this, so TCPServer::stop() has to accept
// repeated calls.
void NoltTCPServer::stop() { server_->stop(); }

void NoltTCPServer::setMaxBodyLength(uint32_t bytes) { server_->setMaxBodyLength(bytes); }

void NoltTCPServer::setFrameTimeout(std::chrono::milliseconds timeout) { server_->setFrameTimeout(timeout); }

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
