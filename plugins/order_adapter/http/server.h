// The order interface's HTTP server: cpp-httplib's router and request
// parser on connections that this class serves itself, so that
//  - a worker is held for a request, not for a connection: between two
//    requests a kept-alive connection waits in one poller thread, so more
//    clients than workers are all served, in turn;
//  - every read and write is timed out (a client stalled inside a request
//    is dropped at the read time-out, and at once when the server stops);
//  - a request's line and headers are read within 64 KiB and 10 s, in the
//    poller: a worker is taken only once they are all here; beyond 64 KiB
//    the reply is 414 (400 when the line ended) and the connection closes;
//  - its body is read within the limit its route reads it with, and at
//    4 KiB/s at least after the first 10 s; a request no route serves is
//    answered 404 before its body is read;
//  - after a request the library cannot parse, the connection closes;
//  - at most 512 connections at once, 64 from one address: beyond, 503
//    and the connection closes;
//  - a handler can close the connection after its reply (a body refused as
//    too large is never read); the client still receives the reply, and
//    what it goes on sending is read and dropped for a short while;
//  - each reply goes out in one write (headers and body coalesced; no
//    delay for small segments).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/settings.h"

namespace vyr {
namespace http {

class Server : public httplib::Server {
 public:
  explicit Server(ServerSettings settings = ServerSettings());
  ~Server() override;

  const ServerSettings& settings() const { return settings_; }

  // Binds the settings' address at `port` (0: any free port). False with
  // the reason when the address cannot be bound.
  bool bind(int port, std::string& error);
  // The bound port, 0 before bind() succeeded.
  int port() const { return port_.load(); }
  // Serves on the bound address until shutdown(); returns at once when
  // shutdown() came first.
  void serve();
  // Ends serve() and every connection: waits until serve() has returned
  // when it runs. Safe to call from any thread, at any time, more than once.
  void shutdown();

  // Called by a handler: the connection is closed once the current reply
  // is sent. The reply carries "Connection: close".
  static void closeAfterReply(httplib::Response& response);

  // The body limit of the route that serves a method and path, nothing
  // when no route does. With it set, a request no route serves is answered
  // 404 before any of its body is read.
  using RouteLimit = std::function<std::optional<size_t>(const std::string& method, const std::string& path)>;
  // Before serve().
  void setRouteLimit(RouteLimit limit);

 private:
  class Connection;
  class Workers;

  // The connection whose request this thread works on.
  static thread_local Connection* current_;

  bool process_and_close_socket(socket_t sock) override;
  // Connection caps: admit() counts a connection from `host` when the
  // caps allow it, release() when it ends.
  bool admit(const std::string& host);
  void release(const std::string& host);
  // Answers a request that no route serves; true when it did.
  bool preRoute(const httplib::Request& request, httplib::Response& response);
  // The connection's end: what the client still sends is dropped a while.
  void lingerAndClose(std::shared_ptr<Connection> connection);
  // Serves the connection's requests while they come without waiting, then
  // hands it to the poller.
  void serveConnection(std::shared_ptr<Connection> connection);
  bool stopping() const { return stop_.load(); }

  ServerSettings settings_;
  std::atomic<int> port_{0};
  std::atomic<Workers*> workers_{nullptr};  // while serve() runs
  std::mutex stateMutex_;                   // guards serving_, served_ and shutDown_
  std::condition_variable servedChanged_;
  bool serving_ = false;  // serve() has begun
  bool served_ = false;   // serve() has returned
  bool shutDown_ = false;
  std::atomic<bool> stop_{false};  // connections end at their next wait
  RouteLimit routeLimit_;          // set before serve(), read-only after
  std::mutex admissionMutex_;      // guards connections_, connectionsPerHost_ and refused_
  size_t connections_ = 0;
  std::map<std::string, size_t> connectionsPerHost_;
  size_t refused_ = 0;
};

}  // namespace http
}  // namespace vyr
