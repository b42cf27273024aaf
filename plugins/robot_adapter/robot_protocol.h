// The robots' framed protocol as the robot link speaks it: every message is
// the 16-byte header of utils/network/protocol_header.h followed by `length`
// body bytes, request and answer alternating on one connection. Answers and
// pushed messages carry JSON bodies.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "utils/network/protocol_header.h"

namespace vyr {

// The header type of the whole system; it holds its fields in host byte
// order and converts when it is encoded or decoded.
using ProtocolHeader = qlm::ProtocolHeader;

// The largest body the link accepts from a robot. A larger announced length
// is refused before anything is allocated: the connection is closed and the
// read fails with "vyr core --> qlm frame too long" (code message_size).
constexpr uint32_t kMaxFrameBody = 16u * 1024u * 1024u;

// A complete message whose body is not JSON (or is empty). The whole frame
// has been read, so the connection stays open and in step; the text is the
// JSON parser's.
class BadFrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vyr
