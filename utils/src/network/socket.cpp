// Byte order and keep-alive on Linux sockets.
#include "utils/network/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace network {
namespace socket {

uint32_t hostToNetworkLong(uint32_t value) { return htonl(value); }
uint16_t hostToNetworkShort(uint16_t value) { return htons(value); }
uint32_t networkToHostLong(uint32_t value) { return ntohl(value); }
uint16_t networkToHostShort(uint16_t value) { return ntohs(value); }

namespace {
bool setIntOption(NativeSocket socket, int level, int name, unsigned value, const char* what) {
  // setsockopt takes an int here; a larger value would turn negative in the cast below.
  if (value > static_cast<unsigned>(INT_MAX)) {
    QLM_LOG(warning, "KeepAlive", socket, what, value, "out of range");
    return false;
  }
  const int v = static_cast<int>(value);
  if (::setsockopt(socket, level, name, &v, sizeof v) != 0) {
    // Saved first, since the logging calls may change errno.
    const int err = errno;
    QLM_LOG(warning, "KeepAlive", socket, what, value, std::strerror(err));
    return false;
  }
  return true;
}
}  // namespace

bool setKeepAliveParam(NativeSocket socket, bool on, unsigned idleSeconds, unsigned intervalSeconds,
                       unsigned probes) {
  // The switch comes first: if it fails, or keep-alive is turned off, the three timings are left
  // untouched. With idle 60, interval 10 and 5 probes, a silent peer is given up after about 60 +
  // 5 * 10 = 110 seconds.
  if (!setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, on ? 1u : 0u, "SO_KEEPALIVE")) return false;
  if (!on) return true;
  bool ok = setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, idleSeconds, "TCP_KEEPIDLE");
  // The call stands left of `&& ok` so that an earlier failure does not skip it. A false result
  // can therefore leave keep-alive on with some of the timings applied.
  ok = setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, intervalSeconds, "TCP_KEEPINTVL") && ok;
  ok = setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT") && ok;
  return ok;
}

}  // namespace socket
}  // namespace network
}  // namespace utils
}  // namespace qlm
