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
// Runs a scripted TCP conversation on a worker thread. The constructor opens the listener and
// learns its port; serve() then starts a thread whose run() accepts one connection, reads frames
// and sends chunks step by step. Blocking waits on sockets go through waitReadable(), which also
// watches the wake pipe, so stop() can end the thread by writing one byte. Results reach the test
// through requests_ under the mutex and through two atomic flags.
constexpr size_t kHeadBytes = 6;
constexpr size_t kMaxFrameBytes = 260;
}  // namespace

RawPeer::RawPeer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  // sin_port is still zero here, so bind() picks a free port, and getsockname() writes the chosen
  // one back into `address`. The chain stops at the first failing call, which leaves that call's
  // errno for the message.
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

void RawPeer::serve(std::vector<Step> steps) {
  // The previous thread must be joined first: assigning to a joinable std::thread terminates the
  // process. requests_ is not cleared, so recordings add up over several serve() calls.
  stop();
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  done_ = false;
  clientClosed_ = false;
  thread_ = std::thread([this, steps = std::move(steps)]() mutable { run(std::move(steps)); });
}

void RawPeer::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
  }
  // Closed only after the join, since the thread polls wake_[0] until it ends.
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
    // The wake pipe is checked first, so a stop wins even when `fd` has data too.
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
    // Zero means the peer closed; a frame cut short counts as a failed read.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawPeer::run(std::vector<Step> steps) {
  int fd = -1;
  try {
    if (!waitReadable(listener_)) return;
    fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool open = true;
    bool completed = true;
    for (const Step& step : steps) {
      if (step.readRequest) {
        uint8_t frame[kMaxFrameBytes];
        size_t body = 0;
        bool read = readExact(fd, frame, kHeadBytes);
        if (read) {
          // The length is big-endian in bytes 4 and 5: 0 and 6 give a body of 6, so 12 bytes are
          // recorded. The cap of 254 keeps the read inside `frame`.
          body = std::min<size_t>((frame[4] << 8) | frame[5], kMaxFrameBytes - kHeadBytes);
          read = readExact(fd, frame + kHeadBytes, body);
        }
        if (!read) {
          completed = false;
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(frame, frame + kHeadBytes + body);
      }
      for (size_t i = 0; i < step.chunks.size(); ++i) {
        if (i > 0 && gate_) qlm_test::waitUntil(gate_);
        const Bytes& chunk = step.chunks[i];
        ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      }
      if (step.close) {
        ::close(fd);
        fd = -1;
        open = false;
        break;
      }
    }
    // Set before the drain below, so done() can be true while the client is still connected. A
    // closing step also counts as completed.
    done_ = completed;
    // Keep the connection until the client closes it: what it still sends
    // is read and dropped.
    uint8_t scratch[kMaxFrameBytes];
    while (open && waitReadable(fd)) {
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

}  // namespace device_test
