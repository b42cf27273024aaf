// Byte order and keep-alive of TCP sockets: the few platform socket calls the
// rest of the system needs, kept here so callers read like plain C++.
#pragma once

#include <cstdint>

namespace qlm {
namespace utils {
namespace network {
namespace socket {

// A socket as the operating system knows it (a file descriptor here).
using NativeSocket = int;

// Network byte order is big-endian.
uint32_t hostToNetworkLong(uint32_t value);
uint16_t hostToNetworkShort(uint16_t value);
uint32_t networkToHostLong(uint32_t value);
uint16_t networkToHostShort(uint16_t value);

// Switches TCP keep-alive of a connected socket on or off. When on, the
// first probe goes out after idleSeconds without traffic, then one probe
// every intervalSeconds, and the connection is dropped after `probes`
// unanswered probes (the system uses 60, 6 and 10: a dead peer is noticed
// after about two minutes). A failure is logged with the reason and gives
// false; nothing is raised.
bool setKeepAliveParam(NativeSocket socket, bool on, unsigned idleSeconds, unsigned intervalSeconds,
                       unsigned probes);

}  // namespace socket
}  // namespace network
}  // namespace utils
}  // namespace qlm
