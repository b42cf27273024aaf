// Real WebSocket clients for the tests and the benchmark of the status push:
// WsClient, the library's own client on its own I/O thread, recording every
// frame with its arrival time and how the server closed; and
// openSilentClient, a socket that completes the opening handshake and then
// never reads. Heavy: include it only where a client is needed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

namespace order_test {

class WsClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct Frame {
    Clock::time_point at;
    std::string text;
  };

  // Connects to ws://host:port<resource> at once.
  WsClient(uint16_t port, const std::string& resource, const std::string& host = "127.0.0.1") {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    client_.init_asio();
    client_.set_open_handler([this](websocketpp::connection_hdl) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_ = true;
      openedAt_ = Clock::now();
    });
    client_.set_message_handler([this](websocketpp::connection_hdl, Endpoint::message_ptr m) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!countOnly_) frames_.push_back({Clock::now(), m->get_payload()});
      ++count_;
    });
    auto onEnd = [this](websocketpp::connection_hdl h) {
      auto con = client_.get_con_from_hdl(h);
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      closeCode_ = con->get_remote_close_code();
      closeReason_ = con->get_remote_close_reason();
    };
    client_.set_close_handler(onEnd);
    client_.set_fail_handler(onEnd);
    websocketpp::lib::error_code ec;
    auto con = client_.get_connection("ws://" + host + ":" + std::to_string(port) + resource, ec);
    if (!ec) {
      connection_ = con;
      client_.connect(con);
    } else {
      closed_ = true;
    }
    thread_ = std::thread([this] { client_.run(); });
  }
  ~WsClient() {
    close();
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Keep only the count of frames (long runs).
  void countOnly() {
    std::lock_guard<std::mutex> lock(mutex_);
    countOnly_ = true;
  }
  // Closes from the client's side (1000).
  void close() {
    websocketpp::lib::error_code ec;
    if (!connection_.expired()) client_.close(connection_, websocketpp::close::status::normal, "bye", ec);
  }

  template <typename F>
  auto locked(F f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f();
  }
  bool opened() const { return locked([&] { return opened_; }); }
  bool closed() const { return locked([&] { return closed_; }); }
  Clock::time_point openedAt() const { return locked([&] { return openedAt_; }); }
  size_t count() const { return locked([&] { return count_; }); }
  std::vector<Frame> frames() const { return locked([&] { return frames_; }); }
  uint16_t closeCode() const { return locked([&] { return static_cast<uint16_t>(closeCode_); }); }
  std::string closeReason() const { return locked([&] { return closeReason_; }); }

 private:
  using Endpoint = websocketpp::client<websocketpp::config::asio_client>;

  Endpoint client_;
  websocketpp::connection_hdl connection_;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards everything below
  bool opened_ = false;
  bool closed_ = false;
  bool countOnly_ = false;
  Clock::time_point openedAt_{};
  size_t count_ = 0;
  std::vector<Frame> frames_;
  websocketpp::close::status::value closeCode_ = 0;
  std::string closeReason_;
};

// A client on 127.0.0.1 that opens `resource` with a complete handshake,
// reads the server's handshake reply, and from then on reads nothing. Its
// receive buffer is made small so the server's side fills quickly. The
// socket, or -1.
inline int openSilentClient(uint16_t port, const std::string& resource) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  int small = 4096;
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(s);
    return -1;
  }
  const std::string request = "GET " + resource +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(s);
    return -1;
  }
  // The reply ends with an empty line; read it byte by byte so no frame is
  // taken with it.
  std::string reply;
  char c;
  while (reply.size() < 4096 && ::recv(s, &c, 1, 0) == 1) {
    reply += c;
    if (reply.size() >= 4 && reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) return s;
  }
  ::close(s);
  return -1;
}

}  // namespace order_test
