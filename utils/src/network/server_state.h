// The inner state of a TCPServer, shared by the server and its connections
// (private to the utils library).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "utils/network/tcp_server.h"
#include "utils/thread_pool.h"

namespace qlm {
namespace utils {
namespace network {
namespace tcp {
namespace detail {

class TCPConnection;

struct KeepAlive {
  bool on = false;
  unsigned idleSeconds = 0;
  unsigned intervalSeconds = 0;
  unsigned probes = 0;
};

struct ServerState {
  ServerState(uint16_t port, std::size_t handlerThreads);

  // I/O thread only, from listen() on.
  void startAccept();
  void onAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void closeAll();
  void forget(const std::shared_ptr<TCPConnection>& connection, const std::string& address);
  // True when a connection from `address` may be served now; otherwise
  // counts the refusal (and says so when refusing begins).
  bool admit(const std::string& address);
  void runIo();

  // Any thread: runs the handler for one frame on a handler thread, then
  // lets the connection read on.
  void dispatch(const std::shared_ptr<TCPConnection>& connection, const ProtocolHeader& header,
                std::vector<uint8_t> body);

  // Declared first so it is destroyed last: sockets and timers use it.
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer acceptRetry;
  std::set<std::shared_ptr<TCPConnection>> connections;  // I/O thread only
  std::map<std::string, std::size_t> connectionsPerPeer;  // I/O thread only
  std::size_t queuedReplyBytes = 0;  // replies waiting on every connection; I/O thread only
  std::size_t refusedConnections = 0;  // refused since refusing began; I/O thread only
  int acceptFailures = 0;  // failed accepts in a row; I/O thread only

  std::atomic<uint16_t> port;
  std::atomic<uint32_t> maxBodyLength{TCPServer::kDefaultMaxBodyLength};
  std::atomic<int64_t> frameTimeoutMs{TCPServer::kDefaultFrameTimeout.count()};
  std::atomic<int64_t> writeTimeoutMs{TCPServer::kDefaultWriteTimeout.count()};
  std::atomic<std::size_t> maxConnections{TCPServer::kDefaultMaxConnections};
  std::atomic<std::size_t> maxConnectionsPerPeer{TCPServer::kDefaultMaxConnectionsPerPeer};
  std::atomic<bool> stopping{false};

  mutable std::mutex settingsLock;  // guards keepAlive and handler
  KeepAlive keepAlive;
  std::shared_ptr<const TCPServer::Handler> handler;

  std::mutex lifeLock;  // guards listening, stopped and ioThread (listen/stop)
  bool listening = false;
  bool stopped = false;
  std::thread ioThread;

  ThreadPool handlers;  // last member: its workers end before the rest goes
};

}  // namespace detail
}  // namespace tcp
}  // namespace network
}  // namespace utils
}  // namespace qlm
