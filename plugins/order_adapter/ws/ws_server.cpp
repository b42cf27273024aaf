// The WebSocket server of the status push (see ws_server.h), on websocketpp
// over Boost.Asio. This is the only file that includes the library.
#include "ws/ws_server.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include "utils/json_reader.h"
#include "utils/logger/logger.h"

namespace vyr {

namespace {

using endpoint_type = websocketpp::server<websocketpp::config::asio>;
namespace asio = websocketpp::lib::asio;

const char* const kNoTopicReason = "don't have this topic";
const char* const kBufferFullReason = "send buffer full";
const char* const kPushTag = "ws_server send data";

// Where the connection comes from: address and decimal port, "unknown" when
// the socket cannot tell.
struct Peer {
  std::string address = "unknown";
  std::string port = "unknown";
  std::string text() const { return address + ":" + port; }
};

Peer peerOf(const endpoint_type::connection_ptr& connection) {
  Peer peer;
  // With an error code, a socket that is already closed leaves "unknown" in place instead of
  // throwing into a handler.
  asio::error_code ec;
  const auto remote = connection->get_raw_socket().remote_endpoint(ec);
  if (!ec) {
    peer.address = remote.address().to_string(ec);
    if (ec) peer.address = "unknown";
    peer.port = std::to_string(remote.port());
  }
  return peer;
}

}  // namespace

enum class ws_action_kind { SUBSCRIBE = 0, UNSUBSCRIBE = 1, MESSAGE = 2 };

// One queued event of the handlers. Peer and resource are read on the I/O
// thread, where the socket lives.
struct ws_action {
  ws_action_kind kind;
  ws_server::connection_hdl connection;
  std::string payload;
  Peer peer;
  std::string resource;
};

// One subscription's push: a timer on the I/O thread.
struct ws_server::push {
  // May run on any thread, so it only stores its arguments; `peer` stays empty until the start
  // posted by push_every() fills it in on the I/O thread.
  push(asio::io_service& io, connection_hdl c, period_source p, text_source t)
      : connection(std::move(c)), period(std::move(p)), text(std::move(t)), timer(io) {}
  connection_hdl connection;
  period_source period;
  text_source text;
  asio::steady_timer timer;
  std::string peer;
};

struct ws_server::impl {
  endpoint_type endpoint;
  // Atomic because run() writes it on the serving thread while port() may be called from another.
  std::atomic<uint16_t> port{0};

  std::mutex queue_lock;  // guards action_queue and stopping
  std::condition_variable queue_ready;
  std::deque<ws_action> action_queue;
  bool stopping = false;

  // The subscribed connections; taken by the worker only.
  std::mutex subscriber_lock;  // guards subscribers
  // Weak pointers are ordered by owner, which does not change when the connection expires, so a
  // closed one can still be found and erased.
  std::set<connection_hdl, std::owner_less<connection_hdl>> subscribers;

  // Running pushes and the peers of open connections; I/O thread only. The
  // peer is read when the connection opens: once it closes, its socket
  // cannot tell any more.
  std::set<std::shared_ptr<push>> pushes;
  std::map<connection_hdl, Peer, std::owner_less<connection_hdl>> peers;
  // Connections past the handshake per peer address; I/O thread only.
  std::map<std::string, size_t> per_address;
  size_t refused = 0;  // handshakes refused since refusing began; I/O thread only

  // Undoes what on_open() recorded. An unknown handle changes no count, and an address leaves the
  // map with its last connection: two connections count 2, then 1, then the entry is erased.
  void forget(const connection_hdl& connection) {
    const auto it = peers.find(connection);
    if (it == peers.end()) return;
    const auto count = per_address.find(it->second.address);
    if (count != per_address.end() && --count->second == 0) per_address.erase(count);
    peers.erase(it);
  }

  Peer peer(const connection_hdl& connection) const {
    auto it = peers.find(connection);
    return it != peers.end() ? it->second : Peer();
  }

  void queue(ws_action action) {
    {
      std::lock_guard<std::mutex> lock(queue_lock);
      action_queue.push_back(std::move(action));
    }
    // Notified after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    queue_ready.notify_one();
  }
};

ws_server::ws_server() : impl_(std::make_unique<impl>()) {
  endpoint_type& endpoint = impl_->endpoint;
  // The library's own logging is switched off; the server's log lines come from the handlers
  // below.
  endpoint.clear_access_channels(websocketpp::log::alevel::all);
  endpoint.clear_error_channels(websocketpp::log::elevel::all);
  // Creates the I/O service that push_every() and stop() use, so both work before run() is called.
  endpoint.init_asio();
  endpoint.set_reuse_addr(true);
  endpoint.set_max_message_size(kMaxMessageSize);
  endpoint.set_validate_handler([this](connection_hdl c) { return on_validate(c); });
  endpoint.set_open_handler([this](connection_hdl c) { on_open(c); });
  endpoint.set_close_handler([this](connection_hdl c) { on_close(c); });
  endpoint.set_message_handler(
      [this](connection_hdl c, endpoint_type::message_ptr m) { on_message(c, m->get_payload()); });
}

// Defined here because destroying the unique_ptr needs the complete `impl`, which the header only
// declares.
ws_server::~ws_server() = default;

bool ws_server::on_validate(connection_hdl connection) {
  auto con = impl_->endpoint.get_con_from_hdl(connection);
  const Peer peer = peerOf(con);
  const auto count = impl_->per_address.find(peer.address);
  const size_t fromPeer = count == impl_->per_address.end() ? 0 : count->second;
  // Both limits must leave room. With 32 connections open from one address its next handshake is
  // refused, even if the total is far below 256.
  if (impl_->peers.size() < kMaxConnections && fromPeer < kMaxConnectionsPerPeer) {
    if (impl_->refused > 0) QLM_LOG(warning, "ws_server", "connections accepted again", impl_->refused);
    impl_->refused = 0;
    return true;
  }
  // One warning per run of refusals: after five in a row, only the first was logged, and the next
  // accepted handshake reports 5 and resets the count.
  if (impl_->refused++ == 0) {
    QLM_LOG(warning, "ws_server", "too many connections, refusing", peer.address, impl_->peers.size(), fromPeer);
  }
  // The refused client gets an HTTP 503 answer instead of the upgrade.
  con->set_status(websocketpp::http::status_code::service_unavailable);
  return false;
}

void ws_server::on_open(connection_hdl connection) {
  auto con = impl_->endpoint.get_con_from_hdl(connection);
  const std::string resource = con->get_resource();
  const Peer peer = peerOf(con);
  // Recorded before the resource is checked, so a connection to a wrong resource counts towards
  // the limits until on_close() forgets it.
  impl_->peers[connection] = peer;
  ++impl_->per_address[peer.address];
  // The whole resource is compared, including a query: "/robotsStatus?a=1" is not the topic.
  if (resource == kTopic) {
    QLM_LOG(info, peer.text(), "subscribe", resource);
    impl_->queue({ws_action_kind::SUBSCRIBE, connection, std::string(), peer, resource});
    return;
  }
  QLM_LOG_TEXT(error, "host: " + peer.address + " with port: " + peer.port + " has subscribed a non-exist topic " +
                          resource);
  websocketpp::lib::error_code ec;
  // The error code keeps a failed close from throwing out of the handler.
  con->close(websocketpp::close::status::unsupported_data, kNoTopicReason, ec);
}

void ws_server::on_close(connection_hdl connection) {
  auto con = impl_->endpoint.get_con_from_hdl(connection);
  const std::string resource = con->get_resource();
  // Must come before forget(), which erases the entry this reads.
  const Peer peer = impl_->peer(connection);
  impl_->forget(connection);
  if (resource == kTopic) {
    QLM_LOG(info, peer.text(), "unsubscribe", resource);
    impl_->queue({ws_action_kind::UNSUBSCRIBE, connection, std::string(), peer, resource});
    return;
  }
  QLM_LOG_TEXT(error, "host: " + peer.address + " with port: " + peer.port + " has closed.");
}

void ws_server::on_message(connection_hdl connection, const std::string& payload) {
  QLM_LOG_TEXT(debug, "on message");
  auto con = impl_->endpoint.get_con_from_hdl(connection);
  impl_->queue({ws_action_kind::MESSAGE, connection, payload, impl_->peer(connection), con->get_resource()});
}

void ws_server::process_messages(subscribe_hook hook) {
  QLM_LOG_TEXT(warning, "ws_server start process_message");
  for (;;) {
    ws_action action;
    {
      std::unique_lock<std::mutex> lock(impl_->queue_lock);
      // Testing `stopping` in the condition lets a stop() made before this wait end the worker at
      // once.
      impl_->queue_ready.wait(lock, [this] { return impl_->stopping || !impl_->action_queue.empty(); });
      // Checked before the queue is read, so actions still waiting at a stop are dropped.
      if (impl_->stopping) return;
      action = std::move(impl_->action_queue.front());
      impl_->action_queue.pop_front();
    }
    std::lock_guard<std::mutex> lock(impl_->subscriber_lock);
    switch (action.kind) {
      case ws_action_kind::SUBSCRIBE:
        impl_->subscribers.insert(action.connection);
        // The hook runs with subscriber_lock held, so it must not call subscriber_count(), which
        // takes the same mutex. push_every() is fine here, as it only posts to the I/O thread.
        hook(action.connection, this);
        break;
      case ws_action_kind::UNSUBSCRIBE:
        // Ends the membership only; the connection's push ends by itself at its next step, when
        // the send fails.
        impl_->subscribers.erase(action.connection);
        break;
      case ws_action_kind::MESSAGE: {
        // A message whose connection is gone meanwhile is dropped. (The
        // connection's state belongs to the I/O thread: it is not read here.)
        websocketpp::lib::error_code ec;
        impl_->endpoint.get_con_from_hdl(action.connection, ec);
        if (ec) break;
        QLM_LOG(debug, action.peer.text(), "subscribe", action.resource, "rcv message",
                qlm::utils::json::logPrefix(action.payload));
        break;
      }
    }
  }
}

void ws_server::run(uint16_t port) {
  QLM_LOG_TEXT(warning, "ws_server running");
  endpoint_type& endpoint = impl_->endpoint;
  // IPv6 and IPv4 clients on one socket; a host without IPv6 gets IPv4 only.
  endpoint.set_tcp_pre_bind_handler([](endpoint_type::transport_type::acceptor_ptr acceptor) {
    asio::error_code ec;
    // The option has to be set between opening and binding the socket, hence this handler. An
    // error returned from it makes listen() fail and leads to the IPv4 attempt below.
    acceptor->set_option(asio::ip::v6_only(false), ec);
    return websocketpp::lib::error_code(ec.value(), ec.category());
  });
  websocketpp::lib::error_code ec;
  endpoint.listen(asio::ip::tcp::endpoint(asio::ip::tcp::v6(), port), ec);
  if (ec) {
    QLM_LOG(warning, "ws_server listen", "::", ec.message(), "listening on 0.0.0.0");
    // The option belongs to IPv6 sockets, so the handler must go before an IPv4 socket is bound.
    endpoint.set_tcp_pre_bind_handler(nullptr);
    // This overload throws, so a failure here, such as a port in use, reaches the caller of run().
    endpoint.listen(asio::ip::tcp::endpoint(asio::ip::tcp::v4(), port));
  }
  asio::error_code local;
  // Read back from the socket, so that port 0 yields the number the system chose.
  impl_->port = endpoint.get_local_endpoint(local).port();
  // Accepting gives the loop work to wait for; without it run() would return at once.
  endpoint.start_accept();
  try {
    endpoint.run();
  } catch (const std::exception& e) {
    QLM_LOG(error, "ws_server run error", e.what());
  }
  // Pushes still waiting end here, while the I/O service is still whole.
  for (const auto& state : impl_->pushes) {
    asio::error_code ignored;
    state->timer.cancel(ignored);
  }
  impl_->pushes.clear();
  // A stopped service runs nothing until restarted. The poll then delivers the cancelled waits
  // without blocking; they carry an error, so they skip push_step() and release their push.
  endpoint.get_io_service().restart();
  endpoint.get_io_service().poll();
}

void ws_server::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->queue_lock);
    // Set under the lock so the worker cannot miss the wake-up between testing its condition and
    // going to sleep.
    impl_->stopping = true;
  }
  impl_->queue_ready.notify_all();
  // The service stays stopped, so a run() that starts later returns from its loop at once.
  impl_->endpoint.get_io_service().stop();
}

uint16_t ws_server::port() const { return impl_->port; }

size_t ws_server::subscriber_count() const {
  std::lock_guard<std::mutex> lock(impl_->subscriber_lock);
  return impl_->subscribers.size();
}

void ws_server::push_every(connection_hdl connection, period_source period, text_source text) {
  auto state = std::make_shared<push>(impl_->endpoint.get_io_service(), std::move(connection), std::move(period),
                                      std::move(text));
  // Everything after construction is posted, because `pushes`, `peers` and the timer are used
  // without a lock on the I/O thread.
  asio::post(impl_->endpoint.get_io_service(), [this, state] {
    websocketpp::lib::error_code ec;
    auto con = impl_->endpoint.get_con_from_hdl(state->connection, ec);
    if (ec || con->get_state() != websocketpp::session::state::open) return;  // gone before its push started
    state->peer = impl_->peer(state->connection).text();
    QLM_LOG(info, kPushTag, "start", state->peer);
    impl_->pushes.insert(state);
    // The first text goes out after one full period, not on subscribing.
    state->timer.expires_after(state->period());
    // The handler's copy of `state` keeps the timer alive while it waits.
    state->timer.async_wait([this, state](const asio::error_code& e) {
      if (!e) push_step(state);
    });
  });
}

void ws_server::push_step(const std::shared_ptr<push>& state) {
  websocketpp::lib::error_code ec;
  try {
    const std::shared_ptr<const std::string> text = state->text();
    auto con = impl_->endpoint.get_con_from_hdl(state->connection, ec);
    const size_t buffered = ec ? 0 : con->get_buffered_amount();
    // With 600 KiB waiting, a 400 KiB text is still sent (1000 KiB), but a 500 KiB one closes the
    // connection (1100 KiB, over 1024).
    if (!ec && buffered > 0 && buffered + text->size() > kMaxBufferedBytes) {
      // A client that does not read: drop it rather than buffer without end.
      ec = websocketpp::error::make_error_code(websocketpp::error::send_queue_full);
      websocketpp::lib::error_code ignored;
      con->close(websocketpp::close::status::policy_violation, kBufferFullReason, ignored);
    } else if (!ec) {
      impl_->endpoint.send(state->connection, *text, websocketpp::frame::opcode::text, ec);
    }
  } catch (const std::exception& e) {
    QLM_LOG(error, kPushTag, "push failed", state->peer, e.what());
    // A text source that throws ends this one push; let through, the exception would end run() for
    // every client.
    ec = websocketpp::error::make_error_code(websocketpp::error::general);
  }
  if (!ec) {
    // Counted from after the send, so steps never overlap: a step of 200 ms with a period of 1000
    // ms gives a frame about every 1200 ms.
    state->timer.expires_after(state->period());
    state->timer.async_wait([this, state](const asio::error_code& e) {
      if (!e) push_step(state);
    });
    return;
  }
  QLM_LOG(error, kPushTag, "connection error", state->peer, ec.value(), ec.message());
  QLM_LOG(info, kPushTag, "end", state->peer);
  // `state` refers to the timer handler's copy, not to the set's element, so it remains valid
  // through the erase.
  impl_->pushes.erase(state);
}

}  // namespace vyr
