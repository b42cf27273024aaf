// The TCP client that carries the robot protocol: one object per connection
// to one port of one robot. Its operations block with a deadline: each starts
// an asynchronous operation and a timer on the client's own I/O context and
// runs that context on the calling thread until both are done, so a robot
// that does not answer costs its caller at most the deadline, and a slow
// robot delays only the thread talking to it.
//
// Failures are raised as boost::system::system_error with one of the texts
// below; what() is the text, ": " and the system's message for the code. A
// time-out carries boost::asio::error::operation_aborted, anything else is
// an error:
//   connect  "vyr core --> qlm connection timeout"
//            "vyr core --> qlm connection internal error"
//            "vyr core --> qlm connection closure endpoint_error"
//            "vyr core --> qlm connection closure close_error"
//            (or the address parser's error, before anything is opened)
//   read     "vyr core --> qlm read timeout", "vyr core --> qlm read error"
//   write    "vyr core --> qlm write timeout", "vyr core --> qlm write error"
//   close    "vyr core --> qlm connection closure endpoint error"
//            "vyr core --> qlm connection closure shutdown error"
//            "vyr core --> qlm connection closure close error"
// (connect's closing texts are spelled with underscores, close's with blanks;
// log readers rely on both.) A failed connect, read or write leaves the
// client closed, so a half-read message is never continued; the next connect
// opens a new socket on the same object.
//
// A client serves one thread at a time and has no lock of its own: its users
// serialise access.
#pragma once

#include <chrono>
#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vyr {
namespace network {

class asyn_client {
 public:
  using Timeout = std::chrono::milliseconds;

  asyn_client();
  // Closes an open socket; a failure of that close is logged, never raised.
  ~asyn_client();
  asyn_client(const asyn_client&) = delete;
  asyn_client& operator=(const asyn_client&) = delete;

  // Connects to a dotted IPv4 address (no host names). An open socket is
  // closed first (with its line); a failed connect logs the local endpoint
  // and the target and leaves the client closed.
  void connect(const char* address, uint16_t port, Timeout timeout);
  // Fills the buffer with exactly `size` bytes; 0 succeeds at once.
  void read(void* buffer, uint64_t size, Timeout timeout);
  // Sends all `size` bytes.
  void write(const void* buffer, uint64_t size, Timeout timeout);
  // Shuts the connection down and closes the socket, logging both
  // endpoints; nothing when the socket is not open. The socket is closed
  // even when this raises.
  void close();
  // TCP keep-alive: on/off, then idle seconds, probe interval seconds and
  // probe count (see qlm::utils::network::socket::setKeepAliveParam).
  // Failures are logged, never raised.
  void setKeepAliveParam(bool on, uint32_t idleSeconds, uint32_t intervalSeconds, uint32_t probes);

  // The socket itself, for its native handle, endpoints and non-blocking
  // probes.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  const boost::asio::ip::tcp::socket& socket() const { return socket_; }

 private:
  template <typename Start>
  boost::system::error_code runWithDeadline(Timeout timeout, Start start);
  template <typename Start>
  void transfer(Timeout timeout, Start start, const char* timeoutText, const char* errorText);

  boost::asio::io_context io_;  // first: the socket and the timer live on it
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer deadline_;
};

}  // namespace network
}  // namespace vyr
