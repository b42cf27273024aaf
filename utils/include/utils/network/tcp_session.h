// One client connection of a framed TCP server as its handler sees it: the
// peer's address and port, and the handle a reply names to go back on this
// connection. A session outlives its connection: a reply through a session
// whose connection has closed is dropped (see TCPServer::send).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qlm {
namespace utils {
namespace network {
namespace tcp {

namespace detail {
class TCPConnection;
}

class TCPServer;

class TCPSession {
 public:
  // Made by the server when it accepts a connection.
  TCPSession(std::string address, uint16_t port, std::weak_ptr<detail::TCPConnection> connection);

  // The peer's IPv4 address in dotted form and its TCP port.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // "address:port", for log lines.
  std::string peer() const;

 private:
  friend class TCPServer;
  std::string address_;
  uint16_t port_;
  std::weak_ptr<detail::TCPConnection> connection_;
};

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
