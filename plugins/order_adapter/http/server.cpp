// The order interface's HTTP server (see server.h): the stream the
// library's parser reads from and writes to, the worker pool with its
// poller of waiting connections, and the connection loop.
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/logger/logger.h"

namespace vyr {
namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting read or write looks whether the server stops, and
// how often the poller looks for connections that waited too long.
constexpr std::chrono::milliseconds kStopCheck{100};
// Idle time allowed between two requests of one connection (the library's
// default keep-alive time-out).
constexpr std::chrono::seconds kKeepAlive{CPPHTTPLIB_KEEPALIVE_TIMEOUT_SECOND};
// After a reply that closes the connection, what the client still sends is
// read and dropped for at most this long, so that the close does not reset
// the connection before the client has read the reply.
constexpr std::chrono::seconds kLinger{2};
// Largest request line and headers of one request: beyond, the request is
// answered 414 (no end of the request line yet) or 400 and the connection
// closes.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kReadBuffer = 16 * 1024;
constexpr size_t kWriteBuffer = 64 * 1024;
// A request's line and headers must have arrived this long after its first
// byte (after the connection opened, for its first request). Until then the
// connection waits in the poller and holds no worker.
constexpr std::chrono::seconds kHeadDeadline{10};
// A body must arrive at this rate at least, after a first grace period:
// a client trickling its body is dropped instead of holding a worker.
constexpr std::chrono::seconds kBodyGrace{10};
constexpr size_t kMinBodyBytesPerSecond = 4 * 1024;

const char* const kTooLongLineReply =
    "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kTooLongHeadReply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kBusyReply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";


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
// Used by one thread at a time (a worker, or the poller while it waits);
// the socket is closed with the object.
class Server::Connection : public httplib::Stream {
 public:
  Connection(Server& server, socket_t sock) : server_(server), sock_(sock), headStart_(Clock::now()) {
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
  ~Connection() override {
    if (!lingering_) ::shutdown(sock_, SHUT_RDWR);
    ::close(sock_);
    if (admitted_) server_.release(remoteHost_);
  }

  // Counts the connection against the server's caps; false when over them.
  bool admit() {
    admitted_ = server_.admit(remoteHost_);
    return admitted_;
  }
  const std::string& remoteHost() const { return remoteHost_; }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Close after the reply: asked by the request's handler.
  bool closeRequested = false;
  // A new request begins: its head is read within kMaxHead.
  void beginRequest() {
    headLeft_ = kMaxHead;
    routed = false;
  }
  // Set when the library routed the request: its line and headers parsed.
  bool routed = false;

  enum class Head { Complete, Incomplete, LineTooLong, HeadTooLong, Closed };
  // Takes what has arrived, without waiting, until the buffer holds the
  // next request's whole line and headers.
  Head gather() {
    for (;;) {
      const Head seen = headState();
      if (seen != Head::Incomplete) return seen;
      if (buffer_.size() - readBegin_ >= kMaxHead) return Head::HeadTooLong;
      compact();
      const size_t old = buffer_.size();
      buffer_.resize(old + kReadBuffer);
      const ssize_t n = ::recv(sock_, &buffer_[old], kReadBuffer, MSG_DONTWAIT);
      buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) return Head::Closed;
      if (n < 0) return (errno == EAGAIN || errno == EINTR) ? Head::Incomplete : Head::Closed;
      if (old == readBegin_) headStart_ = Clock::now();  // the request's first byte
    }
  }
  // Until when the poller keeps the connection for its next request: the
  // head deadline once a request has begun (or before the first one), the
  // keep-alive time otherwise.
  Clock::time_point waitDeadline() const {
    if (pending() > 0 || !servedOne_) return headStart_ + kHeadDeadline;
    return Clock::now() + kKeepAlive;
  }
  void servedOne() { servedOne_ = true; }
  // Writes a reply of its own (the library never saw the request).
  void writeRaw(const char* reply) {
    write(reply, std::strlen(reply));
    flush();
  }
  // The head went past kMaxHead: the connection cannot be read on.
  bool headTooLong() const { return headTooLong_; }
  // The head is parsed: the body is read within its route's limit, and at
  // the least rate.
  void endHead() {
    headLeft_ = std::numeric_limits<size_t>::max();
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
  }
  // Requests the library still allows on this connection.
  size_t requestsLeft = std::numeric_limits<size_t>::max();
  // Set while the poller watches the socket.
  bool registered = false;

  // Sends the reply's end of the connection and from now on only drops
  // what arrives.
  void beginLinger() {
    lingering_ = true;
    ::shutdown(sock_, SHUT_WR);
  }
  bool lingering() const { return lingering_; }
  // Reads and drops what has arrived; false once the client has closed.
  bool drop() {
    char sink[16 * 1024];
    for (int i = 0; i < 4; ++i) {
      const ssize_t n = ::recv(sock_, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      if (n < 0) return true;
    }
    return true;
  }

  bool is_readable() const override { return pending() > 0 || waitFor(POLLIN, server_.settings_.readTimeout); }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    const bool inHead = headLeft_ != std::numeric_limits<size_t>::max();
    if (pending() == 0) {
      // The client may wait for what was written so far ("100 Continue").
      if (!flush()) return -1;
      if (!waitFor(POLLIN, inHead ? server_.settings_.readTimeout : bodyWait())) return -1;
      buffer_.resize(kReadBuffer);
      const ssize_t n = ::recv(sock_, &buffer_[0], kReadBuffer, 0);
      readBegin_ = 0;
      buffer_.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, pending());
    if (n > headLeft_) {
      headTooLong_ = true;
      return -1;
    }
    if (inHead) {
      headLeft_ -= n;
    } else {
      bodyBytes_ += n;
    }
    std::memcpy(ptr, buffer_.data() + readBegin_, n);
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

 private:
  size_t pending() const { return buffer_.size() - readBegin_; }

  // What gather() finds in the buffer.
  Head headState() const {
    const char* data = buffer_.data() + readBegin_;
    const size_t size = pending();
    const std::string_view text(data, size);
    if (text.find("\r\n\r\n") != std::string_view::npos) return Head::Complete;
    if (size >= kMaxHead) return text.find('\n') == std::string_view::npos ? Head::LineTooLong : Head::HeadTooLong;
    return Head::Incomplete;
  }
  // Drops the bytes already read from the buffer's front.
  void compact() {
    if (readBegin_ == 0) return;
    buffer_.erase(0, readBegin_);
    readBegin_ = 0;
  }
  // How long the next body read may wait: the read time-out, shortened so
  // that the body keeps the least rate after its grace period.
  std::chrono::microseconds bodyWait() const {
    const auto due = bodyStart_ + kBodyGrace + std::chrono::seconds(bodyBytes_ / kMinBodyBytesPerSecond);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(due - Clock::now());
    return std::max(std::chrono::microseconds(0), std::min(left, server_.settings_.readTimeout));
  }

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

  Server& server_;
  const socket_t sock_;
  std::string remoteHost_;
  int remotePort_ = -1;
  std::string localHost_;
  int localPort_ = -1;
  bool admitted_ = false;
  // Received bytes; those from readBegin_ on are not read yet. Holds a whole
  // request head at most (kMaxHead), else one read's bytes.
  std::string buffer_;
  size_t readBegin_ = 0;
  Clock::time_point headStart_;  // when the current request's first byte came
  bool servedOne_ = false;
  Clock::time_point bodyStart_;
  size_t bodyBytes_ = 0;
  std::string writeBuffer_;
  bool failed_ = false;
  bool lingering_ = false;
  size_t headLeft_ = kMaxHead;
  bool headTooLong_ = false;
};

// The server's task queue: the library's thread pool for requests, and one
// poller thread for the connections that wait for their next request (or,
// lingering, for the client to close). A waiting connection holds no
// worker; when bytes arrive it is queued for the next free worker. Made by
// the library when serving begins, shut down and deleted when it ends.
class Server::Workers : public httplib::TaskQueue {
 public:
  Workers(Server& server, size_t workers)
      : server_(server), pool_(workers), epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    poller_ = std::thread([this] { pollLoop(); });
  }
  ~Workers() override {
    shutdown();
    ::close(epoll_);
    ::close(wake_);
  }

  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The poller still ends at its next look at the clock.
    }
    if (poller_.joinable()) poller_.join();
    std::unordered_map<int, Waiting> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting.swap(waiting_);
    }
    waiting.clear();  // closes them
    // Queued connections see the server stop and close.
    pool_.shutdown();
  }

  // The connection waits without a worker until bytes arrive or `deadline`.
  void park(std::shared_ptr<Connection> connection, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;  // dropped: closed
    const int fd = connection->socket();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.fd = fd;
    const int op = connection->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_, op, fd, &event) != 0) return;  // dropped: closed
    connection->registered = true;
    waiting_[fd] = Waiting{std::move(connection), deadline};
  }

 private:
  struct Waiting {
    std::shared_ptr<Connection> connection;
    Clock::time_point deadline;
  };

  void pollLoop() {
    epoll_event events[64];
    auto nextExpiry = Clock::now() + kStopCheck;
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(kStopCheck.count()));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
      }
      for (int i = 0; i < n; ++i) {
        if (events[i].data.fd != wake_) ready(events[i].data.fd);
      }
      const auto now = Clock::now();
      if (now >= nextExpiry) {
        expire(now);
        nextExpiry = now + kStopCheck;
      }
    }
  }

  // Bytes (or the end) arrived on a waiting connection.
  void ready(int fd) {
    std::shared_ptr<Connection> connection;
    Clock::time_point deadline;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = waiting_.find(fd);
      if (it == waiting_.end()) return;
      connection = std::move(it->second.connection);
      deadline = it->second.deadline;
      waiting_.erase(it);
    }
    if (connection->lingering()) {
      if (connection->drop()) park(std::move(connection), deadline);
      return;  // else closed with the last reference
    }
    // A worker is taken only once the request's line and headers are here.
    if (connection->gather() == Connection::Head::Incomplete) {
      const Clock::time_point due = connection->waitDeadline();
      park(std::move(connection), due);
      return;
    }
    Server& server = server_;
    pool_.enqueue([&server, connection] { server.serveConnection(connection); });
  }

  // Drops the connections that waited past their deadline.
  void expire(Clock::time_point now) {
    std::vector<std::shared_ptr<Connection>> expired;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (it->second.deadline <= now) {
          expired.push_back(std::move(it->second.connection));
          it = waiting_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  Server& server_;
  httplib::ThreadPool pool_;
  const int epoll_;
  const int wake_;  // eventfd: wakes the poller to stop
  std::mutex mutex_;  // guards waiting_ and stopped_
  std::unordered_map<int, Waiting> waiting_;
  bool stopped_ = false;
  std::thread poller_;
};

thread_local Server::Connection* Server::current_ = nullptr;

Server::Server(ServerSettings settings) : settings_(std::move(settings)) {
  // Routing begins once the request's line and headers are read: from here
  // on the body is read within the limit of the route (or of the library).
  set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    if (current_) {
      current_->endHead();
      current_->routed = true;
    }
    return preRoute(request, response) ? HandlerResponse::Handled : HandlerResponse::Unhandled;
  });
  const size_t workers = std::max<size_t>(1, settings_.workers);
  new_task_queue = [this, workers] {
    auto* queue = new Workers(*this, workers);
    workers_ = queue;
    return queue;
  };
  // The library's default socket options share the port (SO_REUSEPORT): a
  // second server, a second qlm say, would bind beside this one and take
  // half of its connections. Only a restart over connections still closing
  // is allowed.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Requests on one connection: as many as the library counts.
  set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  set_payload_max_length(settings_.maxBody);
  const auto seconds = [](std::chrono::microseconds t) { return static_cast<time_t>(t.count() / 1000000); };
  const auto micros = [](std::chrono::microseconds t) { return static_cast<time_t>(t.count() % 1000000); };
  set_read_timeout(seconds(settings_.readTimeout), micros(settings_.readTimeout));
  set_write_timeout(seconds(settings_.writeTimeout), micros(settings_.writeTimeout));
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
  const int bound =
      port == 0 ? bind_to_any_port(settings_.address) : (bind_to_port(settings_.address, port) ? port : -1);
  if (bound < 0) {
    error = errno ? std::strerror(errno) : "the address cannot be bound";
    return false;
  }
  // The library listens with a backlog of 5: a burst of clients connecting
  // at once would see connections delayed by seconds or reset. Listening
  // again on the bound socket only changes the backlog.
  ::listen(svr_sock_, SOMAXCONN);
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
  workers_ = nullptr;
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

bool Server::preRoute(const httplib::Request& request, httplib::Response& response) {
  const bool mayHaveBody = request.has_header("Content-Length") || request.has_header("Transfer-Encoding") ||
                           request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (!mayHaveBody || !routeLimit_) return false;
  const std::optional<size_t> limit = routeLimit_(request.method, request.path);
  if (limit) {
    // A declared length beyond the route's limit is refused unread (a POST
    // route's own frame does that, with its log line).
    if (request.method == "POST" || !request.has_header("Content-Length")) return false;
    const std::string declared = request.get_header_value("Content-Length");
    if (std::strtoull(declared.c_str(), nullptr, 10) <= *limit) return false;
    response.status = 413;
  } else {
    // No route serves the path: answered before any body is read.
    response.status = 404;
  }
  // The connection closes, so the body is never read as a request.
  closeAfterReply(response);
  return true;
}

void Server::setRouteLimit(RouteLimit limit) { routeLimit_ = std::move(limit); }

void Server::closeAfterReply(httplib::Response& response) {
  response.set_header("Connection", "close");
  if (current_) current_->closeRequested = true;
}


bool Server::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>(*this, sock);
  if (!connection->admit()) {
    connection->writeRaw(kBusyReply);
    return true;
  }
  serveConnection(std::move(connection));
  return true;
}

bool Server::admit(const std::string& host) {
  std::lock_guard<std::mutex> lock(admissionMutex_);
  auto& fromHost = connectionsPerHost_[host];
  if (connections_ < settings_.maxConnections && fromHost < settings_.maxConnectionsPerPeer) {
    ++connections_;
    ++fromHost;
    if (refused_ > 0) QLM_LOG(warning, "http server", "connections accepted again", refused_);
    refused_ = 0;
    return true;
  }
  if (fromHost == 0) connectionsPerHost_.erase(host);
  if (refused_++ == 0) QLM_LOG(warning, "http server", "too many connections, refusing", host, connections_);
  return false;
}

void Server::release(const std::string& host) {
  std::lock_guard<std::mutex> lock(admissionMutex_);
  --connections_;
  const auto it = connectionsPerHost_.find(host);
  if (it != connectionsPerHost_.end() && --it->second == 0) connectionsPerHost_.erase(it);
}

void Server::lingerAndClose(std::shared_ptr<Connection> connection) {
  connection->beginLinger();
  Workers* workers = workers_.load();
  if (workers) workers->park(std::move(connection), Clock::now() + kLinger);
}

void Server::serveConnection(std::shared_ptr<Connection> connection) {
  for (;;) {
    if (stopping()) return;
    switch (connection->gather()) {
      case Connection::Head::Closed:
        return;
      case Connection::Head::Incomplete: {
        Workers* workers = workers_.load();
        if (workers) workers->park(connection, connection->waitDeadline());
        return;
      }
      case Connection::Head::LineTooLong:
        connection->writeRaw(kTooLongLineReply);
        return lingerAndClose(std::move(connection));
      case Connection::Head::HeadTooLong:
        connection->writeRaw(kTooLongHeadReply);
        return lingerAndClose(std::move(connection));
      case Connection::Head::Complete:
        break;
    }
    bool closed = false;
    connection->beginRequest();
    current_ = connection.get();
    const bool ok = process_request(*connection, connection->requestsLeft == 1, closed, nullptr);
    current_ = nullptr;
    connection->servedOne();
    const bool sent = connection->flush();
    if (!ok || !sent || closed || --connection->requestsLeft == 0) return;
    // After a request the library could not parse, what follows cannot be
    // told apart from its rest: the connection closes.
    if (connection->closeRequested || connection->headTooLong() || !connection->routed) {
      return lingerAndClose(std::move(connection));
    }
  }
}

}  // namespace http
}  // namespace vyr
