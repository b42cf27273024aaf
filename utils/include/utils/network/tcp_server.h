// The framed TCP server under every framed port of the system (see
// protocol_header.h for the frame): it accepts clients on 0.0.0.0, cuts each
// connection's byte stream into frames and hands every complete frame to one
// handler, and writes the replies it is given back on the connection they
// name. NoltTCPServer puts the reply forms on top of it.
//
// Threads. Accepting, reading, writing and closing run on the server's own
// I/O thread; handlers run on the server's own pool of handler threads (the
// number given to the constructor). A connection has at most one frame in its
// handler at a time and is not read meanwhile, so its frames are handled, and
// its replies leave, in request order; different connections are handled in
// parallel. send() may be called from any thread. No lock of the server is
// held while a handler runs.
//
// Limits, so a peer can neither exhaust memory nor hold a connection:
// - A header announcing a body above the maximum body length (16 MiB unless
//   set otherwise) closes the connection at once, before any of the body is
//   stored, with a warning naming the peer and the length.
// - Once a frame has begun, the rest must arrive within the frame time-out
//   (60 s) or the connection is closed. Idle connections between frames stay
//   open: clients reuse them.
// - At most 256 connections per port and 32 per peer address; a connection
//   beyond either is closed at once (a warning when refusing begins, and
//   one with the count when it ends). A failing accept (no descriptors
//   left) waits before the next try, longer the longer it fails.
// - A connection's read buffer starts small and grows with what it is sent.
// - A connection with replies waiting is not read on until they have left
//   (at most 1 MiB waits before its next request is taken). At most 64 MiB
//   of replies wait per connection and 256 MiB per port; the reply that
//   would go beyond either closes its connection (a single reply of any size
//   is still sent when nothing else waits on that connection). A reply whose
//   next MiB the peer does not take within the write time-out (60 s) closes
//   the connection, so a peer that stops reading gives its memory back.
// - A handler that throws is logged with the peer and the request type; the
//   request gets no reply, the connection and the server go on.
//
// The listener has no authentication: the ports are meant for a trusted
// network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "utils/network/protocol_header.h"
#include "utils/network/tcp_session.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {

namespace detail {
struct ServerState;
}

class TCPServer {
 public:
  // Called once per complete frame: the body, the connection it came on and
  // its header (multi-byte fields in host byte order).
  using Handler = std::function<void(const std::vector<uint8_t>& body, const std::shared_ptr<TCPSession>& session,
                                      const std::shared_ptr<ProtocolHeader>& header)>;

  static constexpr uint32_t kDefaultMaxBodyLength = 16u * 1024u * 1024u;
  static constexpr std::size_t kMaxQueuedReplyBytes = 64u * 1024u * 1024u;
  static constexpr std::size_t kMaxServerQueuedBytes = 256u * 1024u * 1024u;
  static constexpr std::size_t kReadOnBelowBytes = 1024u * 1024u;
  static constexpr std::chrono::milliseconds kDefaultFrameTimeout{60000};
  static constexpr std::chrono::milliseconds kDefaultWriteTimeout{60000};
  static constexpr std::size_t kDefaultMaxConnections = 256;
  static constexpr std::size_t kDefaultMaxConnectionsPerPeer = 32;

  // port 0 asks for an ephemeral port (see port()); handlerThreads 0 counts
  // as 1.
  TCPServer(uint16_t port, std::size_t handlerThreads);
  // Stops the server. It must not be destroyed by one of its own handlers.
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // The handler of every frame from now on; without one, frames are logged
  // and dropped.
  void setHandler(Handler handler);
  // TCP keep-alive for connections accepted from now on (socket.h).
  void setKeepAlive(bool on, unsigned idleSeconds, unsigned intervalSeconds, unsigned probes);
  // Bodies longer than this close their connection.
  void setMaxBodyLength(uint32_t bytes);
  // How long the rest of a begun frame may take.
  void setFrameTimeout(std::chrono::milliseconds timeout);
  // How long the peer may take to accept the next MiB of a reply.
  void setWriteTimeout(std::chrono::milliseconds timeout);
  // Connections served at once, on the port and from one peer address.
  void setConnectionLimits(std::size_t perPort, std::size_t perPeer);

  // Opens the listener on 0.0.0.0 and starts serving; returns once it
  // listens. reuseAddress lets the port be bound again while connections of
  // an earlier listener linger after closing (a port in active use is still
  // refused). False, with the reason logged, when the port cannot be bound,
  // when the server already listens or after stop().
  bool listen(bool reuseAddress);
  // The listening port (the ephemeral one chosen for port 0); the port given
  // to the constructor before listen().
  uint16_t port() const;
  // Closes the listener and every connection, waits for running handlers and
  // ends the threads. Later replies are dropped. Safe to call more than once,
  // also from a handler.
  void stop();

  // Queues one frame for the session's connection and returns at once. When
  // keepOpen is false the connection is closed after the frame has been
  // written. False (with a debug line) when the connection is gone or the
  // server stopped; the frame is then dropped.
  bool send(const std::shared_ptr<TCPSession>& session, std::vector<uint8_t> frame, bool keepOpen);

 private:
  std::unique_ptr<detail::ServerState> state_;
};

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
