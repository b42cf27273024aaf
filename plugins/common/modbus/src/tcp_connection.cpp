// Blocking TCP client connection with bounded waits (see tcp_connection.h).
#include "modbus/tcp_connection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qlm {
namespace net {

namespace {

std::string errorText(int error) { return std::strerror(error); }

std::string endpoint(const std::string& ip, uint16_t port) { return ip + ":" + std::to_string(port); }

bool setBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, wanted) == 0;
}

bool setTimeouts(int fd, int timeoutMs) {
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Waits until a non-blocking connect on `fd` has finished; 0 when it
// succeeded, else the errno that describes the failure (ETIMEDOUT when the
// time-out passed first).
int finishConnect(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
  }
}

}  // namespace

TcpConnection::TcpConnection(int timeoutMs) : timeoutMs_(timeoutMs > 0 ? timeoutMs : kDefaultTimeoutMs) {}

TcpConnection::~TcpConnection() { close(); }

TcpConnection::OpenResult TcpConnection::open(const std::string& ip, uint16_t port, std::string& reason) {
  close();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    reason = "not an IPv4 address: " + endpoint(ip, port);
    return OpenResult::BadAddress;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = "socket: " + errorText(errno);
    return OpenResult::NoSocket;
  }
  // Connect without blocking so that an address that never answers costs at
  // most the time-out, not the system's minutes of SYN retries.
  int error = 0;
  if (!setBlocking(fd, false)) {
    error = errno;
  } else if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = (errno == EINPROGRESS) ? finishConnect(fd, timeoutMs_) : errno;
  }
  if (error == 0 && (!setBlocking(fd, true) || !setTimeouts(fd, timeoutMs_))) error = errno;
  if (error != 0) {
    ::close(fd);
    reason = "connect " + endpoint(ip, port) + ": " +
             (error == ETIMEDOUT ? "no answer within " + std::to_string(timeoutMs_) + " ms" : errorText(error));
    return OpenResult::Failed;
  }
  handle_.store(fd);
  return OpenResult::Ok;
}

void TcpConnection::close() {
  const int fd = handle_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

template <typename Step>
ssize_t TcpConnection::transfer(size_t size, size_t* moved, Step step) {
  size_t done = 0;
  const int fd = handle_.load();
  bool failed = fd < 0;
  while (!failed && done < size) {
    const ssize_t n = step(fd, done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = true;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (moved) *moved = done;
  if (failed) {
    close();
    return -1;
  }
  return static_cast<ssize_t>(done);
}

ssize_t TcpConnection::sendAll(const uint8_t* data, size_t size, size_t* sent) {
  // MSG_NOSIGNAL: a peer that has gone gives EPIPE here, not a signal that
  // would end the process.
  return transfer(size, sent, [data](int fd, size_t done, size_t left) {
    return ::send(fd, data + done, left, MSG_NOSIGNAL);
  });
}

ssize_t TcpConnection::receiveExact(uint8_t* data, size_t size, size_t* received) {
  // 0 from recv: the peer closed; EAGAIN: the receive time-out passed.
  return transfer(size, received, [data](int fd, size_t done, size_t left) {
    return ::recv(fd, data + done, left, 0);
  });
}

}  // namespace net
}  // namespace qlm
