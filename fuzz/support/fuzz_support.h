// What the harnesses share: log records made and dropped without printing,
// a file that holds the current input for readers that take a path, and a
// loopback listener that plays the peer of a client under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

namespace qlm_fuzz {

// Stops the run with a message: a harness's own check found a fault.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "harness check failed: %s\n", what.c_str());
  std::abort();
}

// Connects a harness's client to its own server. Under a long run the
// loopback holds tens of thousands of closed connections (TIME_WAIT), and a
// connect or handshake can fail for a moment although the server is well;
// `attempt` is tried a few times, and only a server that stays unreachable
// fails the run.
template <typename Attempt>
void connectOrFail(const std::string& what, Attempt attempt) {
  for (int tries = 0; tries < 5; ++tries) {
    if (attempt()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail(what);
}

// Replaces the console output of the log with a sink that drops every
// record: records are still made (their values formatted), but a run of
// millions of inputs prints nothing.
inline void quietLogs() {
  struct Drop : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
    void consume(const boost::log::record_view&) {}
  };
  using Sink = boost::log::sinks::synchronous_sink<Drop>;
  static const bool once = [] {
    boost::log::core::get()->add_sink(boost::make_shared<Sink>(boost::make_shared<Drop>()));
    return true;
  }();
  (void)once;
}

// A file of this process that holds the input, for readers that open a path.
class InputFile {
 public:
  explicit InputFile(const std::string& suffix) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/qlm_fuzz_" + std::to_string(::getpid()) + suffix;
  }
  ~InputFile() { std::remove(path_.c_str()); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& write(const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(path_.c_str(), "wb");
    if (!f) fail("cannot write " + path_);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("cannot write " + path_);
    std::fclose(f);
    return path_;
  }

 private:
  std::string path_;
};

// A listening socket on 127.0.0.1 with an ephemeral port: the client under
// test connects, the harness accepts and writes what the peer says.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fail("no loopback listener");
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  // The next connection's socket (the client has connected already).
  int accept() const {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) fail("accept failed");
    return peer;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A client socket of a harness: each write goes out at once (no waiting for
// the ack of the one before), and its close leaves no TIME_WAIT behind, so
// that a run of many thousand connections does not use up the ports.
inline void quickSocket(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Writes all bytes to a socket; false when the other side is gone.
inline bool sendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t w = ::send(fd, data, size, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace qlm_fuzz
