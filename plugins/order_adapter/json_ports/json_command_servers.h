// The framed TCP servers of the order interface's JSON command ports
// (status queries, orders, scene transfer). Each is opened by a thread of
// the plug-in (VyrOrderAdapter::tcpServerThread) and kept here, so that the
// plug-in object can close them before it goes: a handler must never run on
// an object that is gone. A server's call-back reaches its own server
// through a weak pointer, so server and call-back do not keep each other
// alive.
//
// Locks: mutex_ guards servers_ and closed_; no handler runs under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/network/nolt_tcp_server.h"
#include "utils/network/protocol_header.h"
#include "utils/network/tcp_session.h"

namespace vyr {

class JsonCommandServers {
 public:
  using Server = qlm::utils::network::tcp::NoltTCPServer;
  using Session = qlm::utils::network::tcp::TCPSession;
  // body, the connection it came on, its header, the port's own server.
  using Handler = std::function<void(const std::vector<uint8_t>&, std::shared_ptr<Session>,
                                     std::shared_ptr<qlm::ProtocolHeader>, std::shared_ptr<Server>)>;

  // Handler threads per server, and keep-alive: on, 60 s idle, 6 s between
  // probes, 10 probes.
  static constexpr unsigned kHandlerThreads = 10;
  static constexpr unsigned kKeepAliveIdle = 60;
  static constexpr unsigned kKeepAliveInterval = 6;
  static constexpr unsigned kKeepAliveProbes = 10;

  JsonCommandServers() = default;
  ~JsonCommandServers();
  JsonCommandServers(const JsonCommandServers&) = delete;
  JsonCommandServers& operator=(const JsonCommandServers&) = delete;

  // Opens a server on `port` (0.0.0.0) whose frames may carry bodies of up
  // to maxBodyBytes and hands every request to `handler`. False when the
  // port cannot be listened on (logged with the port and the reason) or
  // after close().
  bool open(const char* name, uint16_t port, uint32_t maxBodyBytes, Handler handler);

  // Closes every server and waits for the requests in progress; later
  // open() calls fail.
  void close();

 private:
  std::mutex mutex_;  // guards servers_ and closed_
  std::vector<std::shared_ptr<Server>> servers_;
  bool closed_ = false;
};

}  // namespace vyr
