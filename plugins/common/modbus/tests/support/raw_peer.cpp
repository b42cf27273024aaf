// Scripted TCP peer for device-link tests (see raw_peer.h).
#include "support/raw_peer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "support/wait_until.h"

namespace device_test {

namespace {
constexpr size_t kModbusHeadBytes = 6;
constexpr size_t kLiftHeadBytes = 8;
constexpr size_t kMaxFrameBytes = 260;
}  // namespace

RawPeer::RawPeer(Framing framing) : framing_(framing) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    throw std::runtime_error(std::string("raw peer cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
}

RawPeer::~RawPeer() {
  stop();
  ::close(listener_);
}

void RawPeer::setChunkGate(std::function<bool()> gate) { gate_ = std::move(gate); }

void RawPeer::start(std::function<void()> body) {
  stop();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  done_ = false;
  clientClosed_ = false;
  thread_ = std::thread(std::move(body));
}

void RawPeer::serve(std::vector<Step> steps) {
  start([this, steps = std::move(steps)]() mutable { run(std::move(steps)); });
}

void RawPeer::answerEach(Responder responder) {
  start([this, responder = std::move(responder)] { answer(responder); });
}

void RawPeer::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::vector<RawPeer::Bytes> RawPeer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Waits until `fd` has something to read; false when the peer is stopped.
bool RawPeer::waitReadable(int fd) {
  for (;;) {
    pollfd fds[] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) return false;
    return true;
  }
}

bool RawPeer::readExact(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    if (!waitReadable(fd)) return false;
    const ssize_t n = ::recv(fd, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int RawPeer::acceptNext() {
  if (!waitReadable(listener_)) return -1;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ++connections_;
  return fd;
}

bool RawPeer::readRequest(int fd, Bytes& request) {
  const bool lift = framing_ == Framing::LiftController;
  const size_t head = lift ? kLiftHeadBytes : kModbusHeadBytes;
  uint8_t frame[kMaxFrameBytes];
  if (!readExact(fd, frame, head)) return false;
  const size_t announced = lift ? (static_cast<size_t>(frame[4]) << 24) | (static_cast<size_t>(frame[5]) << 16) |
                                      (static_cast<size_t>(frame[6]) << 8) | frame[7]
                                : (static_cast<size_t>(frame[4]) << 8) | frame[5];
  const size_t body = std::min(announced, kMaxFrameBytes - head);
  if (!readExact(fd, frame + head, body)) return false;
  request.assign(frame, frame + head + body);
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(request);
  return true;
}

bool RawPeer::carryOut(int fd, const Step& step) {
  for (size_t i = 0; i < step.chunks.size(); ++i) {
    if (i > 0 && gate_) qlm_test::waitUntil(gate_);
    const Bytes& chunk = step.chunks[i];
    ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  }
  if (step.close) ::close(fd);
  return step.close;
}

void RawPeer::run(std::vector<Step> steps) {
  int fd = -1;
  try {
    fd = acceptNext();
    if (fd < 0) return;
    bool completed = true;
    for (const Step& step : steps) {
      Bytes request;
      if (step.readRequest && !readRequest(fd, request)) {
        completed = false;
        break;
      }
      if (carryOut(fd, step)) {
        fd = -1;
        break;
      }
    }
    done_ = completed;
    // Keep the connection until the client closes it: what it still sends
    // is read and dropped.
    uint8_t scratch[kMaxFrameBytes];
    while (fd >= 0 && waitReadable(fd)) {
      const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        clientClosed_ = true;
        break;
      }
    }
  } catch (...) {
    // A test peer stops serving; the test sees it through done().
  }
  if (fd >= 0) ::close(fd);
}

void RawPeer::answer(const Responder& responder) {
  try {
    for (;;) {
      int fd = acceptNext();
      if (fd < 0) return;
      Bytes request;
      while (fd >= 0 && readRequest(fd, request)) {
        if (carryOut(fd, responder(request))) fd = -1;
      }
      if (fd >= 0) ::close(fd);
    }
  } catch (...) {
    // A responder that throws ends the fake device.
  }
}

}  // namespace device_test
