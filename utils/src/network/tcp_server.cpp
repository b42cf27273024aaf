// The framed TCP server: listener, I/O thread and handler threads.
#include "utils/network/tcp_server.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "server_state.h"
#include "tcp_connection.h"
#include "utils/logger/logger.h"
#include "utils/network/socket.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {
namespace detail {

// Accepts TCP connections on one I/O thread and runs request handlers on separate pool threads. An
// accepted socket passes the connection limits, is registered and starts reading; dispatch carries
// a received frame to a pool thread, which calls the handler and then reports back to the
// connection. Replies go the other way: send finds the connection through its session and posts
// the frame to the I/O thread. Connections and per-peer counts have no lock, because only the I/O
// thread touches them until stop has joined it. A stopped server cannot listen again.
ServerState::ServerState(uint16_t port, std::size_t handlerThreads)
    : work(boost::asio::make_work_guard(io)),
      acceptor(io),
      acceptRetry(io),
      port(port),
      handlers(std::max<std::size_t>(1, handlerThreads)) {}

// Keeps one accept outstanding: onAccept must call this again, at once or after the retry pause,
// or no further client is taken.
void ServerState::startAccept() {
  acceptor.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void ServerState::onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket) {
  // A completion that was already queued when closeAll closed the acceptor can still report
  // success, so the open check is needed beside the abort code.
  if (ec == boost::asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: try again after a pause that grows
    // while the failure lasts (0.1 s up to 3.2 s), instead of spinning.
    if (acceptFailures == 0) QLM_LOG(warning, "TCPServer", "accept failed", port.load(), ec.message());
    // The first failure waits 100 << 0 = 100 ms, the third 400 ms, the sixth and later ones 3200
    // ms. Only the shift is capped; the count goes on for the recovery message.
    const int shift = std::min(acceptFailures, 5);
    ++acceptFailures;
    acceptRetry.expires_after(std::chrono::milliseconds(100 << shift));
    acceptRetry.async_wait([this](const boost::system::error_code& waited) {
      if (!waited && acceptor.is_open()) startAccept();
    });
    return;
  }
  if (acceptFailures > 0) {
    QLM_LOG(info, "TCPServer", "accepting again", port.load(), acceptFailures);
    acceptFailures = 0;
  }
  boost::system::error_code remoteError;
  // The error-code form keeps a peer that has already disconnected from raising an exception here.
  const auto remote = socket.remote_endpoint(remoteError);
  const std::string address = remoteError ? std::string() : remote.address().to_string();
  if (!admit(address)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    startAccept();
    return;
  }
  KeepAlive options;
  {
    // Copied under the lock, so the socket calls below run without holding it.
    std::lock_guard<std::mutex> guard(settingsLock);
    options = keepAlive;
  }
  if (options.on) {
    socket::setKeepAliveParam(socket.native_handle(), true, options.idleSeconds, options.intervalSeconds,
                              options.probes);
  }
  auto connection = std::make_shared<TCPConnection>(*this, std::move(socket), address);
  // Registered and counted before start(), so that forget finds both entries however soon the
  // connection ends.
  connections.insert(connection);
  ++connectionsPerPeer[address];
  connection->start();
  startAccept();
}

// Runs on the I/O thread, posted by stop, so it cannot overlap onAccept. The acceptor goes first,
// which keeps a pending accept or retry from starting another.
void ServerState::closeAll() {
  boost::system::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  const auto open = connections;  // close() removes from the set
  for (const auto& connection : open) connection->close("server stopped");
  connections.clear();
  connectionsPerPeer.clear();
}

// Only checks; onAccept does the counting. With a per-peer limit of 2, a peer holding 2
// connections is refused a third. A run of refusals is logged at its first and again, with the
// total, when a connection is next admitted.
bool ServerState::admit(const std::string& address) {
  const auto peer = connectionsPerPeer.find(address);
  const std::size_t fromPeer = peer == connectionsPerPeer.end() ? 0 : peer->second;
  if (connections.size() < maxConnections.load() && fromPeer < maxConnectionsPerPeer.load()) {
    if (refusedConnections > 0) {
      QLM_LOG(warning, "TCPServer", "connections accepted again", port.load(), refusedConnections);
      refusedConnections = 0;
    }
    return true;
  }
  if (refusedConnections++ == 0) {
    QLM_LOG(warning, "TCPServer", "too many connections, refusing", port.load(), address, connections.size(),
            fromPeer);
  }
  return false;
}

// A second call for the same connection changes nothing, so a peer is never counted down twice.
// Entries that reach zero are erased, or the map would grow with every address seen.
void ServerState::forget(const std::shared_ptr<TCPConnection>& connection, const std::string& address) {
  if (connections.erase(connection) == 0) return;
  const auto peer = connectionsPerPeer.find(address);
  if (peer != connectionsPerPeer.end() && --peer->second == 0) connectionsPerPeer.erase(peer);
}

void ServerState::runIo() {
  for (;;) {
    try {
      // The work guard keeps run() from returning while idle, so it returns normally only after
      // stop. An exception from a completion leaves the context unstopped, and the next run()
      // carries on with the remaining work.
      io.run();
      return;
    } catch (const std::exception& e) {
      QLM_LOG(error, "TCPServer", "I/O thread failed", port.load(), e.what());
    } catch (...) {
      QLM_LOG(error, "TCPServer", "I/O thread failed", port.load(), "unknown exception");
    }
  }
}

void ServerState::dispatch(const std::shared_ptr<TCPConnection>& connection, const ProtocolHeader& header,
                           std::vector<uint8_t> body) {
  auto request = std::make_shared<ProtocolHeader>(header);
  auto bytes = std::make_shared<const std::vector<uint8_t>>(std::move(body));
  handlers.enqueue([this, connection, request, bytes] {
    if (!stopping.load()) {
      std::shared_ptr<const TCPServer::Handler> call;
      {
        // The call holds its own reference, so setHandler can swap the handler while calls run; a
        // running call finishes with the old one.
        std::lock_guard<std::mutex> guard(settingsLock);
        call = handler;
      }
      const auto session = connection->session();
      if (!call || !*call) {
        QLM_LOG(warning, "TCPServer", "no handler, request dropped", port.load(), session->peer(), request->type);
      } else {
        try {
          (*call)(*bytes, session, request);
        } catch (const std::exception& e) {
          QLM_LOG(error, "TCPServer", "handler failed", port.load(), session->peer(), request->type, e.what());
        } catch (...) {
          QLM_LOG(error, "TCPServer", "handler failed", port.load(), session->peer(), request->type,
                  "unknown exception");
        }
      }
    }
    // Reached on every path, including skipped, unhandled and failed requests: the connection
    // stays busy until this arrives.
    connection->postHandlerDone();
  });
}

}  // namespace detail

TCPServer::TCPServer(uint16_t port, std::size_t handlerThreads)
    : state_(std::make_unique<detail::ServerState>(port, handlerThreads)) {}

TCPServer::~TCPServer() { stop(); }

void TCPServer::setHandler(Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard<std::mutex> guard(state_->settingsLock);
  state_->handler = std::move(shared);
}

// Read once for each accepted socket, so a change reaches later connections and not those already
// open.
void TCPServer::setKeepAlive(bool on, unsigned idleSeconds, unsigned intervalSeconds, unsigned probes) {
  std::lock_guard<std::mutex> guard(state_->settingsLock);
  state_->keepAlive = detail::KeepAlive{on, idleSeconds, intervalSeconds, probes};
}

void TCPServer::setMaxBodyLength(uint32_t bytes) { state_->maxBodyLength = bytes; }

void TCPServer::setFrameTimeout(std::chrono::milliseconds timeout) {
  // Zero or a negative time becomes 1 ms; it does not switch the timeout off.
  state_->frameTimeoutMs = std::max<int64_t>(1, timeout.count());
}

void TCPServer::setWriteTimeout(std::chrono::milliseconds timeout) {
  state_->writeTimeoutMs = std::max<int64_t>(1, timeout.count());
}

// Zero is raised to 1. Lowering a limit closes nothing, since admit looks only at new connections.
void TCPServer::setConnectionLimits(std::size_t perPort, std::size_t perPeer) {
  state_->maxConnections = std::max<std::size_t>(1, perPort);
  state_->maxConnectionsPerPeer = std::max<std::size_t>(1, perPeer);
}

bool TCPServer::listen(bool reuseAddress) {
  detail::ServerState& s = *state_;
  std::lock_guard<std::mutex> life(s.lifeLock);
  if (s.stopped || s.listening) {
    QLM_LOG(error, "TCPServer", "listen refused", s.port.load(), s.stopped ? "server stopped" : "already listening");
    return false;
  }
  using boost::asio::ip::tcp;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), s.port.load());
  boost::system::error_code ec;
  // Names the call being tried; each later step is skipped once ec is set, so the log shows the
  // one that failed.
  const char* step = "open";
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec && reuseAddress) {
    step = "reuse address";
    s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    s.acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    step = "listen";
    s.acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    QLM_LOG(error, "TCPServer", "listen failed", s.port.load(), step, ec.message());
    boost::system::error_code ignored;
    // Leaves the acceptor closed, so a later listen can open it again.
    s.acceptor.close(ignored);
    return false;
  }
  // Port 0 lets the system choose one; the real number is stored for port() and the logs.
  const auto local = s.acceptor.local_endpoint(ec);
  if (!ec) s.port = local.port();
  // Queued before the I/O thread exists, so this call cannot run beside a completion.
  s.startAccept();
  s.ioThread = std::thread([&s] { s.runIo(); });
  s.listening = true;
  QLM_LOG(info, "TCPServer", "listening", "0.0.0.0", s.port.load());
  return true;
}

uint16_t TCPServer::port() const { return state_->port.load(); }

void TCPServer::stop() {
  detail::ServerState& s = *state_;
  std::lock_guard<std::mutex> life(s.lifeLock);
  if (s.stopped) return;
  s.stopped = true;
  // Set before anything is closed, so frames still queued skip the handler and send refuses new
  // replies.
  s.stopping = true;
  if (s.ioThread.joinable()) {
    // Closing is posted because connections belong to the I/O thread. io.stop() then ends run()
    // although the work guard is still held.
    boost::asio::post(s.io, [&s] {
      s.closeAll();
      s.io.stop();
    });
    s.ioThread.join();
  }
  // Running handlers finish; frames still queued for a handler are skipped.
  s.handlers.shutdown();
  // Completions of the closed sockets and replies posted meanwhile run here
  // and find their connection closed.
  s.work.reset();
  // A stopped context runs nothing until restarted. poll() runs what is ready on this thread and
  // does not wait for more.
  s.io.restart();
  s.io.poll();
  s.connections.clear();
  if (s.listening) QLM_LOG(info, "TCPServer", "stopped", s.port.load());
}

// True means the reply was handed to the I/O thread, not that it was written; the connection may
// still close first.
bool TCPServer::send(const std::shared_ptr<TCPSession>& session, std::vector<uint8_t> frame, bool keepOpen) {
  if (!session) {
    QLM_LOG(error, "TCPServer", "reply without a session dropped", state_->port.load());
    return false;
  }
  // The session holds a weak reference, so a handler that keeps a session does not keep its
  // connection alive.
  auto connection = session->connection_.lock();
  if (!connection || !connection->isOpen() || state_->stopping.load()) {
    QLM_LOG(debug, "TCPServer", "reply dropped, connection gone", state_->port.load(), session->peer());
    return false;
  }
  if (&connection->state() != state_.get()) {
    QLM_LOG(error, "TCPServer", "reply names another server's connection, dropped", state_->port.load(),
            session->peer());
    return false;
  }
  connection->postReply(std::make_shared<const std::vector<uint8_t>>(std::move(frame)), keepOpen);
  return true;
}

}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
