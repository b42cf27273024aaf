// TcpConnection: one blocking TCP client connection to a field device over
// IPv4, the one place where the device links touch BSD sockets. The Modbus
// client, the lift-controller link and the door adapter all talk through it.
//
// Every wait is bounded: connecting, each send and each receive give up
// after the time-out (3000 ms by default). A send or receive that fails,
// times out or finds the peer gone closes the connection, because the
// stream can no longer be trusted to be at a frame boundary; the owner's
// next connection pass opens it again. Writing to a peer that has gone
// never raises SIGPIPE.
//
// Not thread-safe: one thread at a time uses a connection (its owner's
// device lock serialises them). handle() may be read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace qlm {
namespace net {

class TcpConnection {
 public:
  static constexpr int kDefaultTimeoutMs = 3000;

  // What stopped open() from connecting.
  enum class OpenResult {
    Ok,
    NoSocket,    // the socket could not be created
    BadAddress,  // the address is not a dotted IPv4 address
    Failed,      // refused, unreachable or timed out
  };

  explicit TcpConnection(int timeoutMs = kDefaultTimeoutMs);
  ~TcpConnection();  // closes the connection
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Connects to ip:port, waiting at most the time-out; a connection that was
  // open is closed first. On failure `reason` says why (with the address).
  OpenResult open(const std::string& ip, uint16_t port, std::string& reason);
  void close();
  bool isOpen() const { return handle_.load() >= 0; }
  // The socket descriptor, -1 while closed (for log lines and diagnostics).
  int handle() const { return handle_.load(); }

  // Sends all `size` bytes, continuing after those already sent. Returns
  // `size`, or -1 after closing the connection when a send fails or the
  // connection is closed. `sent` (when given) receives the bytes sent.
  ssize_t sendAll(const uint8_t* data, size_t size, size_t* sent = nullptr);

  // Receives exactly `size` bytes, continuing after those already received.
  // Returns `size`, or -1 after closing the connection when a receive fails,
  // times out, the peer closes, or the connection is closed. `received`
  // (when given) receives the bytes received.
  ssize_t receiveExact(uint8_t* data, size_t size, size_t* received = nullptr);

 private:
  // Moves `size` bytes with `step` (one send or receive call, given the
  // socket, the bytes done and the bytes left); closes on failure.
  template <typename Step>
  ssize_t transfer(size_t size, size_t* moved, Step step);

  int timeoutMs_;
  std::atomic<int> handle_{-1};
};

}  // namespace net
}  // namespace qlm
