// The fixed TCP ports of the order interface, in one table: the robot
// protocol's status and configuration ports, which it serves as a robot
// would, and its three JSON command ports.
//
// For tests the environment variable QLM_ORDER_ADAPTER_TCP_PORTS replaces
// them: five port numbers in the table's order (robot status, robot
// configuration, status API, order API, configuration API), separated by
// commas or blanks. Parallel test runs then never collide, and fake robots
// can own 127.0.0.N:19204 and 19207.
#pragma once

#include <cstdint>
#include <string>

namespace vyr {

struct TcpPorts {
  uint16_t robotStatus = 19204;  // robot protocol: status requests
  uint16_t robotConfig = 19207;  // robot protocol: configuration requests
  uint16_t apiStatus = 20204;    // JSON commands: status
  uint16_t apiOrder = 20206;     // JSON commands: orders
  uint16_t apiConfig = 20207;    // JSON commands: configuration
};

constexpr const char* kTcpPortsVariable = "QLM_ORDER_ADAPTER_TCP_PORTS";

// Reads five ports (1 to 65535) from `text`. False, with `ports` unchanged
// and the reason in `error`, for anything else.
bool parseTcpPorts(const std::string& text, TcpPorts& ports, std::string& error);

// The ports in force: the fixed ones, or those of kTcpPortsVariable when it
// is set. A value that does not parse is logged as an error and the fixed
// ports stay. Read from the environment at every call.
TcpPorts tcpPorts();

}  // namespace vyr
