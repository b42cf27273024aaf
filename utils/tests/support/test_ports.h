// Ports that a test hands to a server it starts later (a plug-in, a qlm
// child): picked so that nothing else on the machine takes them in between.
//
// A port the kernel gives for bind(0) and closed again is free only for a
// moment: another test program's bind(0), or an outgoing connection, may
// get the same number before our server listens, and then the server
// cannot open its port for the whole test. So the ports come from below
// the kernel's own range for those (ip_local_port_range), which only
// numbers chosen on purpose reach, and above the system's fixed ports;
// a lock file per port, held until the program ends, keeps two test
// programs from choosing the same one.
//
//   const std::vector<uint16_t> ports = qlm_test::freePorts(2);
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace qlm_test {

namespace free_ports_detail {

// The first port of the range the kernel picks from for bind(0) and
// outgoing connections (32768 when it cannot be read).
inline uint32_t kernelRangeStart() {
  uint32_t low = 32768;
  uint32_t high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  return low;
}

// True when nothing is bound to `port` on any address right now.
inline bool bindable(uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(s);
  return ok;
}

// Takes the program-long lock of `port`; false when another program holds
// it. The descriptor stays open (and the lock held) until the program ends.
inline bool lockForThisProgram(uint16_t port) {
  // One folder per user: another user's folder would refuse our files.
  const std::string dir = "/tmp/qlm-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// A bind(0) port, for a machine whose kernel range leaves no room below it.
inline uint16_t kernelPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const bool ok = s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (s >= 0) ::close(s);
  if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

}  // namespace free_ports_detail

// The fixed ports of the system and of its peers lie below this.
constexpr uint32_t kTestPortsFrom = 21000;

// `count` different ports, free on every address and kept for this program
// until it ends (never handed out twice, within it or to another program).
inline std::vector<uint16_t> freePorts(size_t count) {
  using namespace free_ports_detail;
  static std::mutex mutex;  // guards the generator and the picking
  static std::mt19937 random(std::random_device{}());
  const std::lock_guard<std::mutex> lock(mutex);
  const uint32_t until = kernelRangeStart();
  std::vector<uint16_t> ports;
  if (until < kTestPortsFrom + 1000) {
    while (ports.size() < count) ports.push_back(kernelPort());
    return ports;
  }
  std::uniform_int_distribution<uint32_t> pick(kTestPortsFrom, until - 1);
  for (int tries = 0; ports.size() < count; ++tries) {
    if (tries == 100000) throw std::runtime_error("no free test port below " + std::to_string(until));
    const auto port = static_cast<uint16_t>(pick(random));
    if (lockForThisProgram(port) && bindable(port)) ports.push_back(port);
  }
  return ports;
}

}  // namespace qlm_test
