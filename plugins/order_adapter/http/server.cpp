// The order interface's HTTP server: its connection loop and the stream
// the library's request parser reads from and writes to (see server.h).
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

namespace vyr {
namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting connection looks whether the server stops.
constexpr std::chrono::milliseconds kStopCheck{100};
// Idle time allowed between two requests of one connection (the library's
// default keep-alive time-out).
constexpr std::chrono::seconds kKeepAlive{CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND};
// After a reply that closes the connection, what the client still sends is
// read and dropped for at most this long, so that the close does not reset
// the connection before the client has read the reply.
constexpr std::chrono::seconds kLinger{2};
constexpr size_t kReadBuffer = 16 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;

thread_local std::atomic<bool>* tCloseRequested = nullptr;

std::string numericHost(const sockaddr_storage& address, socklen_t length, int& port) {
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    port = -1;
    return std::string();
  }
  port = std::atoi(service);
  return host;
}

}  // namespace

size_t defaultWorkerCount() {
  const unsigned hardware = std::thread::hardware_concurrency();
  const size_t others = hardware > 0 ? hardware - 1 : 0;
  return std::max<size_t>(100, others);
}

int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One accepted connection as the library's parser sees it: buffered reads
// and writes with time-outs, every wait cut short when the server stops.
class Server::Connection : public httplib::Stream {
 public:
  Connection(const Server& server, socket_t sock) : server_(server), sock_(sock) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      remoteHost_ = numericHost(address, length, remotePort_);
    }
    length = sizeof address;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      localHost_ = numericHost(address, length, localPort_);
    }
    const int on = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

  std::atomic<bool>& closeRequested() { return closeRequested_; }

  // Waits up to the keep-alive time for the next request.
  bool waitForRequest() { return pending() > 0 || waitFor(POLLIN, kKeepAlive); }

  bool is_readable() const override {
    return pending() > 0 || waitFor(POLLIN, server_.settings_.readTimeout);
  }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    if (pending() == 0) {
      // The client may wait for what was written so far ("100 Continue").
      if (!flush()) return -1;
      if (!waitFor(POLLIN, server_.settings_.readTimeout)) return -1;
      const ssize_t n = ::recv(sock_, readBuffer_, kReadBuffer, 0);
      if (n <= 0) return n;
      readBegin_ = 0;
      readEnd_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, pending());
    std::memcpy(ptr, readBuffer_ + readBegin_, n);
    readBegin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (writeBuffer_.size() + size > kWriteBuffer) {
      if (!flush()) return -1;
      if (size > kWriteBuffer) return sendAll(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    writeBuffer_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remoteHost_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = localHost_;
    port = localPort_;
  }
  socket_t socket() const override { return sock_; }

  // Sends what the buffer holds.
  bool flush() {
    if (writeBuffer_.empty()) return !failed_;
    const bool ok = sendAll(writeBuffer_.data(), writeBuffer_.size());
    writeBuffer_.clear();
    return ok;
  }

  // Closes the sending side, reads and drops what the client still sends
  // for a short while, then closes.
  void lingeringClose() {
    ::shutdown(sock_, SHUT_WR);
    const auto deadline = Clock::now() + kLinger;
    char sink[4096];
    while (Clock::now() < deadline && !server_.stopping()) {
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kStopCheck.count())) < 0 && errno != EINTR) break;
      if (p.revents == 0) continue;
      if (::recv(sock_, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(sock_);
  }

  void close() {
    ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
  }

 private:
  size_t pending() const { return readEnd_ - readBegin_; }

  // Polls for `events` until the time-out passes or the server stops.
  bool waitFor(short events, std::chrono::microseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() < 0 || server_.stopping()) return false;
      pollfd p{sock_, events, 0};
      const int slice = static_cast<int>(std::min<int64_t>(left.count() + 1, kStopCheck.count()));
      const int r = ::poll(&p, 1, slice);
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool sendAll(const char* data, size_t size) {
    while (size > 0 && !failed_) {
      if (!waitFor(POLLOUT, server_.settings_.writeTimeout)) {
        failed_ = true;
        break;
      }
      const ssize_t n = ::send(sock_, data, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        failed_ = true;
        break;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return !failed_;
  }

  const Server& server_;
  const socket_t sock_;
  std::string remoteHost_;
  int remotePort_ = -1;
  std::string localHost_;
  int localPort_ = -1;
  char readBuffer_[kReadBuffer];
  size_t readBegin_ = 0;
  size_t readEnd_ = 0;
  std::string writeBuffer_;
  bool failed_ = false;
  std::atomic<bool> closeRequested_{false};
};

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {
  const size_t workers = std::max<size_t>(1, settings_.workers);
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // Requests on one connection: as many as the library counts.
  set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  set_payload_max_length(settings_.maxBody);
  const auto split = [](std::chrono::microseconds t) { return std::make_pair(t.count() / 1000000, t.count() % 1000000); };
  set_read_timeout(split(settings_.readTimeout).first, split(settings_.readTimeout).second);
  set_write_timeout(split(settings_.writeTimeout).first, split(settings_.writeTimeout).second);
}

Server::~Server() { shutdown(); }

bool Server::bind(int port, std::string& error) {
  // Under the state lock: a shutdown() either comes first and the address
  // is not bound, or closes what was bound.
  std::lock_guard<std::mutex> lock(stateMutex_);
  if (shutDown_) {
    error = "the server is shut down";
    return false;
  }
  errno = 0;
  const int bound = port == 0 ? bind_to_any_port(settings_.address) : (bind_to_port(settings_.address, port) ? port : -1);
  if (bound < 0) {
    error = errno ? std::strerror(errno) : "the address cannot be bound";
    return false;
  }
  port_ = bound;
  return true;
}

void Server::serve() {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (shutDown_) return;
    serving_ = true;
  }
  listen_after_bind();
  std::lock_guard<std::mutex> lock(stateMutex_);
  served_ = true;
  servedChanged_.notify_all();
}

void Server::shutdown() {
  std::unique_lock<std::mutex> lock(stateMutex_);
  shutDown_ = true;
  stop_ = true;
  // What the library's stop() does, also before serve() has begun: the
  // accept loop then ends at once or never starts.
  const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock != INVALID_SOCKET) {
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
  }
  servedChanged_.wait(lock, [this] { return !serving_ || served_; });
}

void Server::closeAfterReply(httplib::Response& response) {
  response.set_header("Connection", "close");
  if (tCloseRequested) *tCloseRequested = true;
}

bool Server::stopping() const { return stop_.load(); }

bool Server::process_and_close_socket(socket_t sock) {
  Connection connection(*this, sock);
  bool ok = true;
  // The library counts requests down from its keep-alive maximum and
  // closes after the last one.
  size_t count = keep_alive_max_count_;
  while (ok && count > 0 && !stopping() && connection.waitForRequest()) {
    bool closed = false;
    tCloseRequested = &connection.closeRequested();
    ok = process_request(connection, count == 1, closed, nullptr);
    tCloseRequested = nullptr;
    ok = connection.flush() && ok;
    if (closed || connection.closeRequested()) break;
    --count;
  }
  if (ok && connection.closeRequested()) {
    connection.lingeringClose();
  } else {
    connection.close();
  }
  return ok;
}

}  // namespace http
}  // namespace vyr
