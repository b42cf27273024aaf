// Free ports on 127.0.0.1 for the order interface's tests and benchmarks,
// which never take the fixed robot-protocol ports.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_ports.h"
#include "tcp/tcp_ports.h"

namespace order_test {

// `count` ports free on 127.0.0.1 and kept for this test program.
inline std::vector<uint16_t> freePorts(size_t count) { return qlm_test::freePorts(count); }

// Five free ports as the order interface's port variable takes them
// ("p1,p2,p3,p4,p5"); the order interface's tests set it so that they never
// take the fixed ports:
//   setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);
inline std::string freeTcpPorts() {
  std::string ports;
  for (uint16_t port : freePorts(5)) ports += (ports.empty() ? "" : ",") + std::to_string(port);
  return ports;
}

// Moves the order interface's TCP ports to free ones, unless a test moved
// them already: the first plug-in object of a test program opens the robot-
// protocol ports for the rest of the program (tcp_adapter), and the fixed
// ones belong to fake robots and to the real qlm.
inline void useFreeTcpPorts() {
  if (!std::getenv(vyr::kTcpPortsVariable)) setenv(vyr::kTcpPortsVariable, freeTcpPorts().c_str(), 1);
}

}  // namespace order_test
