// A blocking client of the framed TCP protocol (utils/network/
// protocol_header.h) for tests of the framed ports: connects to 127.0.0.N,
// writes bytes whole or one at a time, reads frames with a deadline, and
// tells when the server has closed the connection. Also finds the server's
// side of a connection in this process, to read its socket options.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/network/protocol_header.h"

namespace qlm_test {

class FrameClient {
 public:
  // Connects at once, from the address `source` when one is given (the
  // server then sees that peer address); throws std::runtime_error when it
  // cannot.
  explicit FrameClient(uint16_t port, const std::string& host = "127.0.0.1", const std::string& source = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    if (!source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind to " + source + " failed");
      }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect to " + host + ":" + std::to_string(port) + " failed");
    }
  }
  ~FrameClient() { close(); }
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  int fd() const { return fd_; }
  uint16_t localPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::vector<uint8_t>& bytes) { return sendRaw(bytes.data(), bytes.size()); }
  bool sendBytewise(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
      if (!sendRaw(&b, 1)) return false;
    return true;
  }
  bool sendFrame(const qlm::ProtocolHeader& header, const std::string& body) {
    return send(qlm::encodeFrame(header, body));
  }

  // Exactly n bytes, or false on close, error or deadline.
  bool readExactly(std::vector<uint8_t>& out, size_t n,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    out.assign(n, 0);
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got < n) {
      if (!waitReadable(deadline)) return false;
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // One frame: the decoded header and the body.
  bool readFrame(qlm::ProtocolHeader& header, std::string& body,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<uint8_t> bytes;
    if (!readExactly(bytes, qlm::ProtocolHeader::kSize, timeout)) return false;
    header = qlm::ProtocolHeader::decode(bytes.data());
    if (!readExactly(bytes, header.length, timeout)) return false;
    body.assign(bytes.begin(), bytes.end());
    return true;
  }

  // The raw bytes of one frame (header and body) as they came.
  bool readFrameBytes(std::vector<uint8_t>& frame, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!readExactly(frame, qlm::ProtocolHeader::kSize, timeout)) return false;
    std::vector<uint8_t> body;
    if (!readExactly(body, qlm::ProtocolHeader::decode(frame.data()).length, timeout)) return false;
    frame.insert(frame.end(), body.begin(), body.end());
    return true;
  }

  // True once the server has closed the connection (end of stream or
  // reset) before the deadline; bytes still arriving are discarded.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
      if (!waitReadable(deadline)) return false;
      const ssize_t r = ::recv(fd_, buffer, sizeof buffer, 0);
      if (r == 0) return true;
      if (r < 0) return errno != EAGAIN && errno != EINTR;
    }
  }

 private:
  bool sendRaw(const uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t w = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      size -= static_cast<size_t>(w);
    }
    return true;
  }
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
};

// The descriptor of this process's socket whose local port is localPort and
// whose peer's port is peerPort (the server's side of a client connection);
// -1 when there is none.
inline int socketOfConnection(uint16_t localPort, uint16_t peerPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        ntohs(peer.sin_port) != peerPort)
      continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace qlm_test
