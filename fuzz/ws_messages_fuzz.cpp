// What WebSocket clients send to the order interface's status push: after
// a complete opening handshake (on the push's resource or any other), a
// series of client frames of any opcode, final or not, with any payload,
// each masked as a client masks it, then the client's end of stream. The
// server logs and drops what clients send and closes the connection.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "running_order_interface.h"
#include "support/ws_client.h"

namespace {

// One client frame: FIN bit, opcode, masked payload (the mask key is 0,
// which masks every byte with itself).
std::string clientFrame(bool fin, uint8_t opcode, const std::string& payload) {
  std::string frame(1, static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F)));
  const size_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
  }
  frame.append(4, '\0');
  return frame + payload;
}

// Reads until the server closes the connection; false when it is still
// open after the deadline.
bool closedByServer(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  qlm_fuzz::runningOrderInterface();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool pushResource = in.ConsumeBool();
  const std::string resource =
      pushResource ? std::string("/robotsStatus")
                   : "/" + httplib::detail::encode_query_param(in.ConsumeRandomLengthString(64));
  int fd = -1;
  qlm_fuzz::connectOrFail("no WebSocket handshake on " + resource, [&] {
    fd = order_test::openSilentClient(qlm_fuzz::runningOrderInterface().wsPort, resource);
    return fd >= 0;
  });
  qlm_fuzz::quickSocket(fd);
  std::string frames;
  while (in.remaining_bytes() > 0) {
    const bool fin = in.ConsumeBool();
    const uint8_t opcode = in.ConsumeIntegral<uint8_t>();
    frames += clientFrame(fin, opcode, in.ConsumeRandomLengthString(in.remaining_bytes()));
  }
  frames += clientFrame(true, 0x8, std::string("\x03\xE8", 2));
  qlm_fuzz::sendAll(fd, reinterpret_cast<const uint8_t*>(frames.data()), frames.size());
  ::shutdown(fd, SHUT_WR);
  const bool closed = closedByServer(fd);
  ::close(fd);
  if (!closed) qlm_fuzz::fail("the server kept a connection open after the client's close");
  return 0;
}
