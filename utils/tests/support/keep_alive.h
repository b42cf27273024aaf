// The keep-alive settings of a socket as the kernel holds them, for tests
// that check what a component set:
//   EXPECT_EQ(qlm_test::keepAliveOf(fd), (qlm_test::KeepAlive{1, 60, 6, 10}));
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <ostream>

namespace qlm_test {

// SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT; -1 where the value
// cannot be read.
struct KeepAlive {
  int on = -1;
  int idleSeconds = -1;
  int intervalSeconds = -1;
  int probes = -1;
  bool operator==(const KeepAlive& o) const {
    return on == o.on && idleSeconds == o.idleSeconds && intervalSeconds == o.intervalSeconds && probes == o.probes;
  }
};

inline std::ostream& operator<<(std::ostream& out, const KeepAlive& k) {
  return out << "{on " << k.on << ", idle " << k.idleSeconds << ", interval " << k.intervalSeconds << ", probes "
             << k.probes << "}";
}

inline KeepAlive keepAliveOf(int fd) {
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t len = sizeof value;
    return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
  };
  return {option(SOL_SOCKET, SO_KEEPALIVE), option(IPPROTO_TCP, TCP_KEEPIDLE), option(IPPROTO_TCP, TCP_KEEPINTVL),
          option(IPPROTO_TCP, TCP_KEEPCNT)};
}

}  // namespace qlm_test
