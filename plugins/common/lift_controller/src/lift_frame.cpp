// The lift controller's frame (see lift_frame.h).
#include "lift_controller/lift_frame.h"

namespace qlm {
namespace liftctl {

// Converts between frames and values by shifting single bytes, so neither host byte order nor
// struct padding matters. For example, instruction 1000 (0x03E8) is sent as 0x03, 0xE8. Replies
// are read in two steps: receiveReply() takes the fixed-size head, parseHead() decodes it, and the
// announced length decides whether and how much body is read.
std::vector<uint8_t> buildFrame(uint16_t instruction, const std::string& body) {
  if (body.size() > kMaxRequestBody) return {};
  const auto length = static_cast<uint32_t>(body.size());
  std::vector<uint8_t> frame = {kStartByte,
                                0,
                                static_cast<uint8_t>(instruction >> 8),
                                static_cast<uint8_t>(instruction & 0xFF),
                                static_cast<uint8_t>(length >> 24),
                                static_cast<uint8_t>((length >> 16) & 0xFF),
                                static_cast<uint8_t>((length >> 8) & 0xFF),
                                static_cast<uint8_t>(length & 0xFF)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

Head parseHead(const uint8_t* bytes) {
  Head head;
  head.start = bytes[0];
  head.reserved = bytes[1];
  head.instruction = static_cast<uint16_t>((bytes[2] << 8) | bytes[3]);
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  head.length = (static_cast<uint32_t>(bytes[4]) << 24) | (static_cast<uint32_t>(bytes[5]) << 16) |
                (static_cast<uint32_t>(bytes[6]) << 8) | bytes[7];
  return head;
}

// Without a zero byte find() gives npos, and substr() then returns the whole body.
std::string Reply::text() const { return body.substr(0, body.find('\0')); }

Receive receiveReply(net::TcpConnection& link, uint32_t maxBody, Reply& reply) {
  reply = Reply();
  uint8_t head[kHeadBytes];
  if (link.receiveExact(head, kHeadBytes, &reply.received) < 0) return Receive::HeadFailed;
  reply.head = parseHead(head);
  // Checked before the buffer is allocated, so an announced length cannot force a huge allocation.
  if (reply.head.length > maxBody) return Receive::TooLong;
  // Bounded by maxBody, which the caller keeps small.
  std::string body(reply.head.length, '\0');
  // Restarts the count, so a BodyFailed result reports body bytes only.
  reply.received = 0;
  if (!body.empty() &&
      link.receiveExact(reinterpret_cast<uint8_t*>(&body[0]), body.size(), &reply.received) < 0) {
    return Receive::BodyFailed;
  }
  reply.body = std::move(body);
  return Receive::Ok;
}

}  // namespace liftctl
}  // namespace qlm
