// A framed TCP server of the framework's protocol with its reply forms: the
// class every framed port of the system is built on (the order interface's
// command ports, the ports that answer as a robot would).
//
//   auto server = std::make_shared<NoltTCPServer>(20204, 10);
//   server->setKeepAlive(true, 60, 6, 10);
//   server->setCallBack([server](const std::vector<uint8_t>& body, const std::shared_ptr<TCPSession>& session,
//                                const std::shared_ptr<ProtocolHeader>& header) {
//     server->resTCP(server->getServer(), header, session, nlohmann::json{{"ok", true}}, true);
//   });
//   server->listen(true);  // returns once it listens on 0.0.0.0
//
// The constructor's second number is the count of handler threads; threads,
// limits and failure handling are those of TCPServer (tcp_server.h), the
// reply wire form is written in protocol_header.h. The reply operations take
// the server that getServer() returned, the request's header and its session,
// and go back on the requesting connection; each returns true when the reply
// was queued and false (logged) when it was dropped: the connection is gone,
// the header is missing, or the body cannot be announced in 32 bits.
//
// The ports have no authentication and listen on every interface: they are
// meant for a trusted network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "utils/network/protocol_header.h"
#include "utils/network/tcp_server.h"
#include "utils/network/tcp_session.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {

class NoltTCPServer {
 public:
  using Handler = TCPServer::Handler;

  // port 0 asks for an ephemeral port (see port()).
  NoltTCPServer(unsigned short port, unsigned int handlerThreads);
  ~NoltTCPServer();
  NoltTCPServer(const NoltTCPServer&) = delete;
  NoltTCPServer& operator=(const NoltTCPServer&) = delete;

  // TCP keep-alive of every accepted connection: idle seconds before the
  // first probe, seconds between probes, probes before the peer counts as
  // gone (the system passes true, 60, 6, 10).
  void setKeepAlive(bool on, unsigned idleSeconds, unsigned intervalSeconds, unsigned probes);
  // The handler of every complete request: body, session, header (host byte
  // order). Runs on a handler thread; what it throws is logged and the
  // request stays unanswered.
  void setCallBack(Handler handler);
  // See TCPServer::listen; the system passes true (reuse the address).
  bool listen(bool reuseAddress);
  // The server that every reply names.
  std::shared_ptr<TCPServer> getServer() const;

  // The empty reply: body {"ret_code":0}.
  static bool resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                     const std::shared_ptr<TCPSession>& session);
  // A JSON reply (compact, UTF-8 as is, invalid UTF-8 replaced by U+FFFD).
  // keepOpen false closes the connection once the reply is written.
  static bool resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                     const std::shared_ptr<TCPSession>& session, const nlohmann::json& reply, bool keepOpen = true);
  // A byte reply: the body is the bytes as given.
  static bool resTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                     const std::shared_ptr<TCPSession>& session, const std::vector<uint8_t>& reply,
                     bool keepOpen = true);
  // Error replies, for a refused request and for a wrong parameter: body
  // {"err_msg":text,"ret_code":code}.
  static bool resReqErrorTCP(const std::shared_ptr<TCPServer>& server, const std::shared_ptr<ProtocolHeader>& request,
                             const std::shared_ptr<TCPSession>& session, uint16_t code, const std::string& text);
  static bool resParamErrorTCP(const std::shared_ptr<TCPServer>& server,
                               const std::shared_ptr<ProtocolHeader>& request,
                               const std::shared_ptr<TCPSession>& session, uint16_t code, const std::string& text);

  // For tests and embedders: the listening port, stopping, and the limits.
  uint16_t port() const;
  void stop();
  void setMaxBodyLength(uint32_t bytes);
  void setFrameTimeout(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<TCPServer> server_;
};

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
