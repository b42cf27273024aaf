// A fake robot for tests and benchmarks of the robot link, since real robots
// are not at hand. It serves the robot's ports with the framed protocol of
// utils/network/protocol_header.h on a loopback address of its own,
// 127.0.0.N (Linux routes all of 127.0.0.0/8 to the loopback device): it
// binds every requested port there and moves on to the next N when one is
// taken, so several fake robots and several test programs each own the fixed
// robot ports on their own address.
//
// Per port it records every frame it receives (header, body, arrival time,
// connection number), counts connections and answers each request by script:
// a JSON body per request type ({} when nothing is scripted), raw bytes (also
// split into segments sent apart), a header whose `length` lies, half a frame
// then silence, silence, a close, an answer followed by a stray byte, an
// answer held back until the test releases it. On the
// push port 19301 the recipe (type 9300) is recorded and answered like any
// request; from then on the connection gets the periodic push message every
// `interval` milliseconds the recipe asked for, and push()/pushRaw() send one
// at once. A port can refuse connects (its listener is gone) or hang them (a
// listener whose accept queue the robot filled itself drops new SYNs).
//
//   qlm_test::FakeRobot robot;                       // all six robot ports
//   robot.answer(19204, 1022, FakeRobot::Answer::json(R"({"loadmap_status":1})"));
//   ... connect the link to robot.ip() ...
//   ASSERT_TRUE(robot.waitForFrames(19204, 1));
//
// Tests using it, and tests binding robot ports on the wildcard address,
// share the ctest RESOURCE_LOCK robot_ports: a wildcard listener on a robot
// port takes that port on every 127.0.0.N.
//
// Everything runs on one thread of the fake robot (a poll loop); the test's
// thread reads the records and changes scripts under a lock, and changes of
// listeners and pushes are carried out by that thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/network/protocol_header.h"

namespace qlm_test {

class FakeRobot {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr uint16_t kPushPort = 19301;
  static constexpr uint16_t kRecipeType = 9300;
  // Header type of pushed messages (the link ignores it).
  static constexpr uint16_t kPushType = 9300;
  // answer()/answerOnce() for every type of a port that has no script of
  // its own.
  static constexpr int kAnyType = -1;
  // Frames announcing more than this are not awaited: the connection is
  // closed (the fake robot's own memory bound).
  static constexpr uint32_t kMaxBody = 64u * 1024u * 1024u;

  // The request ports 19204-19207 and 19210, and the push port 19301.
  static std::vector<uint16_t> robotPorts() { return {19204, 19205, 19206, 19207, 19210, kPushPort}; }

  // How a request is answered. The answer frame's header repeats the
  // request's `number` and `type`.
  struct Answer {
    enum class Kind { Json, Raw, LyingLength, HalfFrame, Silence, Close, StrayByte, Held };
    Kind kind = Kind::Json;
    std::string body = "{}";            // Json, LyingLength, HalfFrame, StrayByte, Held
    uint32_t length = 0;                // LyingLength: the announced length
    std::vector<std::string> segments;  // Raw: sent in this order, `gap` apart
    std::chrono::milliseconds gap{0};

    // A frame with this body.
    static Answer json(std::string body) { return make(Kind::Json, std::move(body)); }
    // These bytes as they are, in one send.
    static Answer raw(std::string bytes) { return segmentsOf({std::move(bytes)}, std::chrono::milliseconds(0)); }
    // These bytes in several sends, `gap` apart, so the reader gets them
    // as separate segments.
    static Answer segmentsOf(std::vector<std::string> parts,
                             std::chrono::milliseconds gap = std::chrono::milliseconds(30)) {
      Answer a = make(Kind::Raw, std::string());
      a.segments = std::move(parts);
      a.gap = gap;
      return a;
    }
    // A header announcing `length`, followed by the body as given.
    static Answer lyingLength(std::string body, uint32_t length) {
      Answer a = make(Kind::LyingLength, std::move(body));
      a.length = length;
      return a;
    }
    // The header and the first half of the body; then the connection stays
    // open and answers nothing more.
    static Answer halfFrame(std::string body) { return make(Kind::HalfFrame, std::move(body)); }
    // No answer; the connection stays open.
    static Answer silence() { return make(Kind::Silence, std::string()); }
    // The connection is closed after the request has been read.
    static Answer close() { return make(Kind::Close, std::string()); }
    // The answer frame, then one more byte that belongs to no message.
    static Answer strayByte(std::string body) { return make(Kind::StrayByte, std::move(body)); }
    // A frame with this body, sent only when release() is called for the
    // port; anything the connection answers later waits behind it.
    static Answer held(std::string body) { return make(Kind::Held, std::move(body)); }

   private:
    static Answer make(Kind kind, std::string body) {
      Answer a;
      a.kind = kind;
      a.body = std::move(body);
      return a;
    }
  };

  // One frame received on a port.
  struct Frame {
    qlm::ProtocolHeader header;
    std::string body;
    Clock::time_point arrived;
    int connection = 0;  // the port's connection it came on, counted from 1
  };

  // The wire bytes of one frame: a request-style header of `type` and the
  // body.
  static std::string frameBytes(uint16_t type, const std::string& body) {
    const auto frame = qlm::encodeFrame(qlm::ProtocolHeader::request(type), body);
    return std::string(frame.begin(), frame.end());
  }

  // Binds `ports` on the first free 127.0.0.N (N from 2) and starts serving.
  // Throws std::runtime_error when no address is free.
  explicit FakeRobot(std::vector<uint16_t> ports = robotPorts()) {
    if (::pipe2(wake_, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("fake robot: pipe failed");
    try {
      bindFreeAddress(ports);
    } catch (...) {
      ::close(wake_[0]);
      ::close(wake_[1]);
      throw;
    }
    thread_ = std::thread([this] { loop(); });
  }

  ~FakeRobot() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) ::close(c.second.fd);
    for (auto& p : ports_) closePort(p.second);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  FakeRobot(const FakeRobot&) = delete;
  FakeRobot& operator=(const FakeRobot&) = delete;

  const std::string& ip() const { return ip_; }

  // ---- scripts ----

  // Answers every later request of `type` (or kAnyType) on `port` so.
  void answer(uint16_t port, int type, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    standing_[key(port, type)] = std::move(a);
  }
  // Queues an answer for the next request of `type` (or kAnyType) on
  // `port`; queued answers go before the standing one, in order.
  void answerOnce(uint16_t port, int type, Answer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    once_[key(port, type)].push_back(std::move(a));
  }

  // ---- records ----

  std::vector<Frame> frames(uint16_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = frames_.find(port);
    return it == frames_.end() ? std::vector<Frame>() : it->second;
  }
  // True once `count` frames have arrived on `port` within the time-out.
  bool waitForFrames(uint16_t port, size_t count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      auto it = frames_.find(port);
      return it != frames_.end() && it->second.size() >= count;
    });
  }
  // Connections accepted on `port` so far.
  int connections(uint16_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = accepted_.find(port);
    return it == accepted_.end() ? 0 : it->second;
  }
  // Connections of `port` open now (the peer has not closed them).
  int openConnections(uint16_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(port);
    return it == open_.end() ? 0 : it->second;
  }

  // Sends the held answers of `port` now; the time they were released, so a
  // test can tell what arrived while they were held.
  Clock::time_point release(uint16_t port) {
    Clock::time_point at;
    call([this, port, &at] {
      at = Clock::now();
      for (auto& entry : conns_) {
        if (entry.second.port != port) continue;
        for (Chunk& chunk : entry.second.out)
          if (chunk.due == Clock::time_point::max()) chunk.due = at;
      }
    });
    return at;
  }

  // Closes the open connections of `port` (an orderly close: the peer reads
  // end of file); the listener stays.
  void closeConnections(uint16_t port) {
    call([this, port] {
      std::vector<int> ids;
      for (auto& entry : conns_)
        if (entry.second.port == port) ids.push_back(entry.first);
      for (int id : ids) dropConn(id);
    });
  }

  // ---- connects ----

  // Connects to `port` are refused: the listener is closed (a socket bound
  // without listening keeps the port ours). Open connections stay.
  void refuse(uint16_t port) { setMode(port, Mode::Refusing); }
  // Connects to `port` hang: a listener with the smallest accept queue,
  // filled by the fake robot's own connections and never accepted, drops
  // every further SYN, so the peer's connect waits for its deadline.
  void hang(uint16_t port) { setMode(port, Mode::Hanging); }
  // `port` accepts connects again.
  void serve(uint16_t port) { setMode(port, Mode::Serving); }

  // ---- push port ----

  // The message pushed every recipe interval on each push connection that
  // has sent a recipe; an empty text pushes nothing.
  void setPushMessage(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    pushMessage_ = std::move(body);
  }
  // Pushes one message now on every push connection with a recipe; the
  // number of connections it went to.
  size_t push(const std::string& body) { return pushRaw(frameBytes(kPushType, body)); }
  // The same with raw bytes (a broken frame, say).
  size_t pushRaw(const std::string& bytes) {
    size_t count = 0;
    call([this, &bytes, &count] {
      for (auto& entry : conns_) {
        Conn& c = entry.second;
        if (c.port != kPushPort || !c.recipe) continue;
        c.out.push_back({bytes, Clock::now()});
        ++count;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pushes_ += static_cast<int>(count);
    });
    return count;
  }
  // Messages queued for pushing so far, periodic and on demand.
  int pushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pushes_;
  }

 private:
  enum class Mode { Serving, Refusing, Hanging };
  struct Port {
    int fd = -1;  // the listener, or the bound socket of a refusing port
    Mode mode = Mode::Serving;
    std::vector<int> fillers;  // our own connections filling a hanging port
  };
  struct Chunk {
    std::string bytes;
    Clock::time_point due;
  };
  struct Conn {
    int fd = -1;
    uint16_t port = 0;
    int number = 0;
    std::string inbox;      // bytes of frames not yet complete
    std::deque<Chunk> out;  // sent in order, each not before its time
    bool mute = false;      // answers nothing more (after half a frame)
    bool recipe = false;    // a push connection that sent its recipe
    Clock::duration interval{};
    Clock::time_point nextPush{};
  };

  static long key(uint16_t port, int type) { return static_cast<long>(port) * 100000 + (type + 1); }

  // ---- set-up ----

  int openSocket(uint16_t port, bool listening, int backlog) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("fake robot: socket failed");
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = address(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, backlog) != 0)) {
      const int err = errno;
      ::close(fd);
      return -err;
    }
    return fd;
  }

  sockaddr_in address(uint16_t port) const {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip_.c_str(), &addr.sin_addr);
    return addr;
  }

  void bindFreeAddress(const std::vector<uint16_t>& ports) {
    for (int n = 2; n < 255; ++n) {
      ip_ = "127.0.0." + std::to_string(n);
      bool taken = false;
      for (uint16_t port : ports) {
        const int fd = openSocket(port, true, SOMAXCONN);
        if (fd == -EADDRINUSE) {
          taken = true;
          break;
        }
        if (fd < 0) {
          for (auto& p : ports_) closePort(p.second);
          ports_.clear();
          throw std::runtime_error("fake robot: cannot listen on " + ip_ + ":" + std::to_string(port) + ": " +
                                   std::strerror(-fd));
        }
        ports_[port].fd = fd;
      }
      if (!taken) return;
      for (auto& p : ports_) closePort(p.second);
      ports_.clear();
    }
    throw std::runtime_error("fake robot: no 127.0.0.N has the robot ports free");
  }

  static void closePort(Port& p) {
    for (int fd : p.fillers) ::close(fd);
    p.fillers.clear();
    if (p.fd >= 0) ::close(p.fd);
    p.fd = -1;
  }

  Port& portAt(uint16_t port) {
    auto it = ports_.find(port);
    if (it == ports_.end()) throw std::runtime_error("fake robot: port " + std::to_string(port) + " not served");
    return it->second;
  }

  // Replaces the port's socket by one for `mode`; throws when the port
  // cannot be had.
  void setMode(uint16_t port, Mode mode) {
    call([this, port, mode] {
      Port& p = portAt(port);
      closePort(p);
      p.mode = mode;
      // A hanging port's backlog is 1, not 0: with 0 the queue takes a
      // connection only through SYN cookies, which a machine may have
      // switched off.
      p.fd = openSocket(port, mode != Mode::Refusing, mode == Mode::Hanging ? 1 : SOMAXCONN);
      if (p.fd < 0)
        throw std::runtime_error("fake robot: cannot take " + ip_ + ":" + std::to_string(port) + ": " +
                                 std::strerror(-p.fd));
      if (mode == Mode::Hanging) fillAcceptQueue(p);
    });
  }

  // Connects our own sockets to the hanging listener until the kernel
  // reports its accept queue full (TCP_INFO of a listener: tcpi_unacked is
  // the queue length, tcpi_sacked its limit).
  void fillAcceptQueue(Port& p) {
    auto full = [&] {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
      return info.tcpi_unacked > info.tcpi_sacked;
    };
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(p.fd, reinterpret_cast<sockaddr*>(&local), &len);
    for (int i = 0; i < 8 && !full(); ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("fake robot: socket failed");
      p.fillers.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
      // The handshake completes on loopback at once; wait until the
      // listener has queued it before deciding on another.
      const size_t queued = p.fillers.size();
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!full() && queuedCount(p) < queued && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!full()) throw std::runtime_error("fake robot: could not fill the accept queue of a hanging port");
  }

  static unsigned queuedCount(const Port& p) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(p.fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
  }

  // ---- the loop ----

  void wake() {
    const char b = 1;
    while (::write(wake_[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  // Runs `task` on the loop thread and waits for it; what it throws is
  // thrown here.
  void call(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back([task = std::move(task), done] {
        try {
          task();
          done->set_value();
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
    }
    wake();
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("fake robot: its thread does not respond");
    result.get();
  }

  void loop() {
    try {
      for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::pair<bool, int>> refs;  // (listener?, port or connection id)
        fds.push_back({wake_[0], POLLIN, 0});
        refs.push_back({false, -1});
        for (auto& p : ports_) {
          if (p.second.mode != Mode::Serving || p.second.fd < 0) continue;
          fds.push_back({p.second.fd, POLLIN, 0});
          refs.push_back({true, p.first});
        }
        const auto now = Clock::now();
        for (auto& c : conns_) {
          short events = POLLIN;
          if (!c.second.out.empty() && c.second.out.front().due <= now) events |= POLLOUT;
          fds.push_back({c.second.fd, events, 0});
          refs.push_back({false, c.first});
        }
        const int r = ::poll(fds.data(), fds.size(), pollTimeoutMs(now));
        if (r < 0 && errno != EINTR) throw std::runtime_error(std::string("poll failed: ") + std::strerror(errno));
        if (runTasks()) return;
        for (size_t i = 1; r > 0 && i < fds.size(); ++i) {
          if (fds[i].revents == 0) continue;
          if (refs[i].first) {
            acceptAll(static_cast<uint16_t>(refs[i].second), fds[i].fd);
          } else {
            auto it = conns_.find(refs[i].second);
            if (it != conns_.end() && !receive(it->second)) dropConn(it->first);
          }
        }
        pushPeriodic();
        flushAll();
      }
    } catch (const std::exception& e) {
      std::cerr << "fake robot " << ip_ << " stopped: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "fake robot " << ip_ << " stopped" << std::endl;
    }
  }

  // Runs queued tasks; true when the robot is stopping.
  bool runTasks() {
    char buffer[64];
    while (::read(wake_[0], buffer, sizeof buffer) > 0) {
    }
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    return false;
  }

  int pollTimeoutMs(Clock::time_point now) {
    Clock::time_point next = now + std::chrono::milliseconds(100);
    for (auto& c : conns_) {
      if (!c.second.out.empty()) next = std::min(next, c.second.out.front().due);
      if (c.second.recipe) next = std::min(next, c.second.nextPush);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::max<long long>(0, ms + 1));
  }

  void acceptAll(uint16_t port, int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Conn c;
      c.fd = fd;
      c.port = port;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        c.number = ++accepted_[port];
        ++open_[port];
      }
      conns_[nextConnId_++] = std::move(c);
      changed_.notify_all();
    }
  }

  void dropConn(int id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    ::close(it->second.fd);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --open_[it->second.port];
    }
    conns_.erase(it);
    changed_.notify_all();
  }

  // Reads what has arrived and handles every complete frame, also those
  // that came just before the peer closed; false when the connection is to
  // be dropped.
  bool receive(Conn& c) {
    char buffer[65536];
    bool open = true;
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.inbox.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      open = false;
      break;
    }
    while (c.inbox.size() >= qlm::ProtocolHeader::kSize) {
      const qlm::ProtocolHeader h = qlm::ProtocolHeader::decode(reinterpret_cast<const uint8_t*>(c.inbox.data()));
      if (h.length > kMaxBody) return false;
      if (c.inbox.size() < qlm::ProtocolHeader::kSize + h.length) break;
      std::string body = c.inbox.substr(qlm::ProtocolHeader::kSize, h.length);
      c.inbox.erase(0, qlm::ProtocolHeader::kSize + h.length);
      if (!onFrame(c, h, std::move(body))) return false;
    }
    return open;
  }

  // Records a frame and queues its answer; false when the script closes the
  // connection.
  bool onFrame(Conn& c, const qlm::ProtocolHeader& h, std::string body) {
    Answer a;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      frames_[c.port].push_back({h, body, now, c.number});
      a = takeAnswer(c.port, h.type);
    }
    changed_.notify_all();
    if (c.port == kPushPort && h.type == kRecipeType) startPushing(c, body, now);
    if (c.mute) return true;

    qlm::ProtocolHeader reply;
    reply.number = h.number;
    reply.setType(h.type);
    switch (a.kind) {
      case Answer::Kind::Json:
        c.out.push_back({bytesOf(reply, a.body), now});
        break;
      case Answer::Kind::Raw:
        for (size_t i = 0; i < a.segments.size(); ++i) c.out.push_back({a.segments[i], now + a.gap * i});
        break;
      case Answer::Kind::LyingLength: {
        reply.length = a.length;
        const auto head = reply.encode();
        c.out.push_back({std::string(head.begin(), head.end()) + a.body, now});
        break;
      }
      case Answer::Kind::HalfFrame: {
        const std::string whole = bytesOf(reply, a.body);
        c.out.push_back({whole.substr(0, qlm::ProtocolHeader::kSize + a.body.size() / 2), now});
        c.mute = true;
        break;
      }
      case Answer::Kind::Silence:
        break;
      case Answer::Kind::Close:
        return false;
      case Answer::Kind::StrayByte:
        c.out.push_back({bytesOf(reply, a.body) + "x", now});
        break;
      case Answer::Kind::Held:
        c.out.push_back({bytesOf(reply, a.body), Clock::time_point::max()});
        break;
    }
    return true;
  }

  static std::string bytesOf(const qlm::ProtocolHeader& header, const std::string& body) {
    const auto frame = qlm::encodeFrame(header, body);
    return std::string(frame.begin(), frame.end());
  }

  // Caller holds mutex_.
  Answer takeAnswer(uint16_t port, uint16_t type) {
    for (int t : {static_cast<int>(type), kAnyType}) {
      auto q = once_.find(key(port, t));
      if (q != once_.end() && !q->second.empty()) {
        Answer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
      }
    }
    for (int t : {static_cast<int>(type), kAnyType}) {
      auto s = standing_.find(key(port, t));
      if (s != standing_.end()) return s->second;
    }
    return Answer::json("{}");
  }

  // A recipe starts the periodic pushes at its "interval" (milliseconds; a
  // recipe without one pushes only on demand).
  void startPushing(Conn& c, const std::string& body, Clock::time_point now) {
    c.recipe = true;
    c.interval = Clock::duration::zero();
    const auto recipe = nlohmann::json::parse(body, nullptr, false);
    if (recipe.is_object() && recipe.contains("interval") && recipe["interval"].is_number_unsigned())
      c.interval = std::chrono::milliseconds(std::max<uint64_t>(1, recipe["interval"].get<uint64_t>()));
    c.nextPush = c.interval == Clock::duration::zero() ? Clock::time_point::max() : now + c.interval;
  }

  void pushPeriodic() {
    std::string message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      message = pushMessage_;
    }
    const auto now = Clock::now();
    int queued = 0;
    for (auto& entry : conns_) {
      Conn& c = entry.second;
      if (!c.recipe || c.nextPush > now) continue;
      c.nextPush += c.interval;
      if (c.nextPush <= now) c.nextPush = now + c.interval;
      if (message.empty()) continue;
      c.out.push_back({frameBytes(kPushType, message), now});
      ++queued;
    }
    if (queued > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      pushes_ += queued;
    }
  }

  void flushAll() {
    std::vector<int> broken;
    const auto now = Clock::now();
    for (auto& entry : conns_) {
      Conn& c = entry.second;
      while (!c.out.empty() && c.out.front().due <= now) {
        Chunk& chunk = c.out.front();
        const ssize_t n = ::send(c.fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
        if (n < 0) {
          broken.push_back(entry.first);
          break;
        }
        chunk.bytes.erase(0, static_cast<size_t>(n));
        if (!chunk.bytes.empty()) break;
        c.out.pop_front();
      }
    }
    for (int id : broken) dropConn(id);
  }

  std::string ip_;
  int wake_[2] = {-1, -1};
  std::thread thread_;

  // Loop thread only (and the constructor before it starts, the destructor
  // after it ended).
  std::map<uint16_t, Port> ports_;
  std::map<int, Conn> conns_;
  int nextConnId_ = 1;

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<std::function<void()>> tasks_;
  std::map<long, Answer> standing_;
  std::map<long, std::deque<Answer>> once_;
  std::map<uint16_t, std::vector<Frame>> frames_;
  std::map<uint16_t, int> accepted_;
  std::map<uint16_t, int> open_;
  std::string pushMessage_;
  int pushes_ = 0;
};

}  // namespace qlm_test
