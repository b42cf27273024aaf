// Free ports on 127.0.0.1 for the order interface's tests and benchmarks,
// which never take the fixed robot-protocol ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcp/tcp_ports.h"

namespace order_test {

// `count` ports free on 127.0.0.1 right now (held together while they are
// picked, so they differ).
inline std::vector<uint16_t> freePorts(size_t count) {
  std::vector<int> sockets;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < count; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      for (int open : sockets) ::close(open);
      if (s >= 0) ::close(s);
      throw std::runtime_error("no free port on 127.0.0.1");
    }
    sockets.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (int s : sockets) {
    if (s >= 0) ::close(s);
  }
  return ports;
}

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
