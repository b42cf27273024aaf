// The framed TCP protocol as every framed port of the server reads it: the
// 16-byte header decoder, and NoltTCPServer cutting a byte stream that
// arrives in chunks of any size into frames. The stream is sent to a real
// server on 127.0.0.1 that echoes each body; the echoes must be exactly the
// frames the stream holds, in order, up to the first body above the limit
// (which closes the connection) or an unfinished last frame (dropped).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/frame_client.h"
#include "utils/network/nolt_tcp_server.h"
#include "utils/network/protocol_header.h"

namespace {

using qlm::ProtocolHeader;
using qlm::utils::network::tcp::NoltTCPServer;
using qlm::utils::network::tcp::TCPSession;

constexpr uint32_t kMaxBody = 1024;

NoltTCPServer& server() {
  static std::shared_ptr<NoltTCPServer> server = [] {
    auto s = std::make_shared<NoltTCPServer>(0, 1);
    s->setMaxBodyLength(kMaxBody);
    s->setFrameTimeout(std::chrono::seconds(30));
    std::weak_ptr<NoltTCPServer> weak = s;
    s->setCallBack([weak](const std::vector<uint8_t>& body, const std::shared_ptr<TCPSession>& session,
                          const std::shared_ptr<ProtocolHeader>& header) {
      if (auto self = weak.lock()) NoltTCPServer::resTCP(self->getServer(), header, session, body);
    });
    if (!s->listen(true)) qlm_fuzz::fail("framed server does not listen");
    return s;
  }();
  return *server;
}

// What the echoes must be: the complete frames of the stream, in order.
struct Expected {
  std::vector<std::pair<ProtocolHeader, std::vector<uint8_t>>> frames;
};

Expected framesOf(const std::vector<uint8_t>& stream) {
  Expected out;
  size_t at = 0;
  while (stream.size() - at >= ProtocolHeader::kSize) {
    const ProtocolHeader header = ProtocolHeader::decode(&stream[at]);
    if (header.length > kMaxBody || stream.size() - at - ProtocolHeader::kSize < header.length) break;
    const auto body = stream.begin() + static_cast<std::ptrdiff_t>(at + ProtocolHeader::kSize);
    out.frames.emplace_back(header, std::vector<uint8_t>(body, body + header.length));
    at += ProtocolHeader::kSize + header.length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Chunk sizes come from the input's end, the stream is the rest.
  std::vector<size_t> chunks;
  for (int i = 0; i < 8; ++i) chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));
  const std::vector<uint8_t> stream = in.ConsumeRemainingBytes<uint8_t>();

  // The decoder keeps every value and gives the same 16 bytes back.
  if (stream.size() >= ProtocolHeader::kSize) {
    const auto again = ProtocolHeader::decode(stream.data()).encode();
    if (std::memcmp(again.data(), stream.data(), ProtocolHeader::kSize) != 0) qlm_fuzz::fail("header round trip");
  }

  qlm_test::FrameClient client(server().port());
  qlm_fuzz::quickSocket(client.fd());
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    const size_t n = std::min(chunks[i % chunks.size()], stream.size() - at);
    if (!client.send(std::vector<uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                          stream.begin() + static_cast<std::ptrdiff_t>(at + n)))) {
      break;  // closed for a body above the limit
    }
    at += n;
  }
  ::shutdown(client.fd(), SHUT_WR);

  const Expected expected = framesOf(stream);
  for (const auto& frame : expected.frames) {
    ProtocolHeader header;
    std::string body;
    if (!client.readFrame(header, body)) qlm_fuzz::fail("a complete frame got no echo");
    if (header.type != frame.first.type || header.typeCopy != frame.first.typeCopy ||
        header.number != frame.first.number || header.length != body.size() ||
        body != std::string(frame.second.begin(), frame.second.end())) {
      qlm_fuzz::fail("echo differs from its frame");
    }
  }
  if (!client.waitClosed()) qlm_fuzz::fail("connection not closed after the stream ended");
  return 0;
}
