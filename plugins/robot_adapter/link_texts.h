// The failure texts of the robot link's connections, shared by the blocking
// client and the event-loop connection so that log readers see one wording
// whichever carried the request. (connect's closing texts are spelled with
// underscores, close's with blanks; log readers rely on both.)
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace vyr {
namespace network {

constexpr const char* kConnectTimeout = "vyr core --> qlm connection timeout";
constexpr const char* kConnectInternalError = "vyr core --> qlm connection internal error";
constexpr const char* kConnectEndpointError = "vyr core --> qlm connection closure endpoint_error";
constexpr const char* kConnectCloseError = "vyr core --> qlm connection closure close_error";
constexpr const char* kReadTimeout = "vyr core --> qlm read timeout";
constexpr const char* kReadError = "vyr core --> qlm read error";
constexpr const char* kWriteTimeout = "vyr core --> qlm write timeout";
constexpr const char* kWriteError = "vyr core --> qlm write error";
constexpr const char* kCloseEndpointError = "vyr core --> qlm connection closure endpoint error";
constexpr const char* kCloseShutdownError = "vyr core --> qlm connection closure shutdown error";
constexpr const char* kCloseCloseError = "vyr core --> qlm connection closure close error";
constexpr const char* kFrameTooLong = "vyr core --> qlm frame too long";

// The line of a connection closed after it was open.
inline std::string closedLine(int64_t handle, const boost::asio::ip::tcp::endpoint& local,
                              const boost::asio::ip::tcp::endpoint& remote) {
  return "native handler: " + std::to_string(handle) + " with " + local.address().to_string() + ":" +
         std::to_string(local.port()) + " has disconnected to " + remote.address().to_string() +
         " with port: " + std::to_string(remote.port());
}

// The line of a connection closed because its connect failed.
inline std::string notConnectedLine(int64_t handle, const boost::asio::ip::tcp::endpoint& local,
                                    const std::string& address, uint16_t port) {
  return "native handler: " + std::to_string(handle) + " with " + local.address().to_string() + ":" +
         std::to_string(local.port()) + " has disconnected (haven't connected) (" + address + ":" +
         std::to_string(port) + ")";
}

}  // namespace network
}  // namespace vyr
