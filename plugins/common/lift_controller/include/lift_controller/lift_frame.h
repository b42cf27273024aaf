// The lift controller's frame, request and reply alike:
//
//   byte 0     start byte 0x5A
//   byte 1     reserved, 0
//   bytes 2-3  instruction (1000 go to floor, 1001 close door, 2000 status)
//   bytes 4-7  body length in bytes
//   bytes 8..  body: JSON text, no terminating zero byte
//
// every multi-byte field high byte first. The device proxy and the lift
// adapter both speak it over a device link (qlm::net::TcpConnection); each
// builds its own bodies and reads its own reply keys. Replies are matched to
// requests by order only: the instruction of a reply is not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/tcp_connection.h"

namespace qlm {
namespace liftctl {

constexpr uint8_t kStartByte = 0x5A;
constexpr size_t kHeadBytes = 8;
// Longest request body either side sends.
constexpr size_t kMaxRequestBody = 100;

constexpr uint16_t kGoToFloor = 1000;
constexpr uint16_t kCloseDoor = 1001;
constexpr uint16_t kStatusQuery = 2000;

struct Head {
  uint8_t start = 0;
  uint8_t reserved = 0;
  uint16_t instruction = 0;
  uint32_t length = 0;  // of the body
};

// Head and body of a request; empty when the body is longer than
// kMaxRequestBody.
std::vector<uint8_t> buildFrame(uint16_t instruction, const std::string& body);

// The head held by the first kHeadBytes of `bytes`.
Head parseHead(const uint8_t* bytes);

enum class Receive {
  Ok,          // head and body read
  HeadFailed,  // the head could not be read: the link is closed
  TooLong,     // the head announces more than the limit: the body is left unread
  BodyFailed,  // the body could not be read: the link is closed
};

struct Reply {
  Head head;             // valid from TooLong on
  std::string body;      // the body bytes as received
  size_t received = 0;   // bytes of the failing part received before it failed
  // The body up to its first zero byte: what the JSON reader sees.
  std::string text() const;
};

// Reads one reply from `link`: the head, then exactly the length it
// announces when that is at most `maxBody`. Each read continues after the
// bytes already received, so a reply arriving in pieces is joined in order.
// A reply refused as TooLong leaves its body in the stream: the caller
// decides whether to close the link.
Receive receiveReply(net::TcpConnection& link, uint32_t maxBody, Reply& reply);

}  // namespace liftctl
}  // namespace qlm
