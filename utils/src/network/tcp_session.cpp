// A client connection's identity as a handler sees it.
#include "utils/network/tcp_session.h"

#include <utility>

namespace qlm {
namespace utils {
namespace network {
namespace tcp {

TCPSession::TCPSession(std::string address, uint16_t port, std::weak_ptr<detail::TCPConnection> connection)
    : address_(std::move(address)), port_(port), connection_(std::move(connection)) {}

std::string TCPSession::peer() const { return address_ + ":" + std::to_string(port_); }

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
