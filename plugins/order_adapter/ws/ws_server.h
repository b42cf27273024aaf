// vyr::ws_server: the WebSocket server of the status push. Clients open the
// resource "/robotsStatus" and from then on receive the robots-status
// document every period; any other resource is closed with 1003, and what a
// client sends is logged (a bounded prefix, at debug) and dropped. The library (websocketpp over
// Boost.Asio) stays inside ws_server.cpp: this header only names handles.
//
// Threads: run() serves on the calling thread (I/O, handlers and every
// push's timer); process_messages() is the worker that takes the handlers'
// actions off a queue and calls the on-subscribe hook. stop() ends both.
// Pushes are timers on the I/O thread, so subscribers use no other thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vyr {

class ws_server {
 public:
  // A connection as the library names it (weak: the connection may be gone).
  using connection_hdl = std::weak_ptr<void>;
  using subscribe_hook = std::function<void(connection_hdl, ws_server*)>;
  // The one resource served.
  static constexpr const char* kTopic = "/robotsStatus";
  // A message from a client larger than this closes its connection (1009).
  static constexpr size_t kMaxMessageSize = 64 * 1024;
  // A connection with unsent data that the next push would take beyond this
  // is closed (1008); a single push of any size is sent when nothing waits.
  static constexpr size_t kMaxBufferedBytes = 1024 * 1024;
  // Connections served at once, in all and from one peer address; beyond
  // either the opening handshake is refused.
  static constexpr size_t kMaxConnections = 256;
  static constexpr size_t kMaxConnectionsPerPeer = 32;

  ws_server();
  ~ws_server();
  ws_server(const ws_server&) = delete;
  ws_server& operator=(const ws_server&) = delete;

  // Listens on :: at `port` (IPv4 clients appear as ::ffff:a.b.c.d), or on
  // 0.0.0.0 when the host has no IPv6, and serves on this thread until
  // stop(). Port 0 takes a free port (see port()). Listening failures are
  // raised as std::exception; an error inside the loop is logged and ends it.
  void run(uint16_t port);
  // The worker: handles subscriptions, unsubscriptions and client messages
  // in the order they came, until stop().
  void process_messages(subscribe_hook hook);
  // Ends run() and process_messages(), now or as soon as they start. Any
  // thread; more than once is fine.
  void stop();
  // The port listened on once run() listens, else 0.
  uint16_t port() const;

  // Every period() (read before each wait) sends the text that text() gives
  // to the connection as one text frame, until a send fails or the
  // connection holds more than kMaxBufferedBytes unsent. Logs the push's
  // "start", "connection error" and "end" lines. A connection already gone
  // is left silently. Any thread.
  using text_source = std::function<std::shared_ptr<const std::string>()>;
  using period_source = std::function<std::chrono::milliseconds()>;
  void push_every(connection_hdl connection, period_source period, text_source text);

  // Connections subscribed now (for the tests).
  size_t subscriber_count() const;

 private:
  struct impl;
  struct push;
  // The library's handlers, on the I/O thread: log and queue an action.
  void on_open(connection_hdl connection);
  void on_close(connection_hdl connection);
  void on_message(connection_hdl connection, const std::string& payload);
  bool on_validate(connection_hdl connection);
  // One push step on the I/O thread: send, then wait again or end.
  void push_step(const std::shared_ptr<push>& state);

  std::unique_ptr<impl> impl_;
};

}  // namespace vyr
