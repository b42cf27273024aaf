// The 16-byte header of the framed TCP protocol, spoken by the robots' own
// ports, by the robot link as their client and by every framed port of this
// process (NoltTCPServer). A message is the header directly followed by a
// body of `length` bytes; the body may be empty.
//
//   offset  width  field      a new header   as requests carry it
//   0       1      sync       0x5A
//   1       1      version    0x01
//   2       2      number     0              1 (no running count)
//   4       4      length     0              the body's byte count
//   8       2      type       0              the request type (low 16 bits)
//   10      2      typeCopy   0              the same as type
//   12      2      reserved   0              0
//   14      1      tail0      0x00
//   15      1      tail1      0xFF
//
// The multi-byte fields are big-endian on the wire; the four single bytes are
// never converted. The struct always holds its fields in host byte order:
// encode() and decode() do the conversion.
//
// Replies of NoltTCPServer (the same on every port): the reply header is a
// new header with the request's `number`, `type` and `typeCopy`, `reserved`
// 0 and `length` the body's byte count. Bodies:
//   empty reply   {"ret_code":0}
//   JSON reply    the document as compact JSON, UTF-8 as is (bytes that are
//                 not valid UTF-8 become U+FFFD)
//   byte reply    the bytes
//   error reply   {"err_msg":text,"ret_code":code}  (both error forms)
// so a client that checks "ret_code" reads the error replies like a robot's
// answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qlm {

struct ProtocolHeader {
  static constexpr std::size_t kSize = 16;
  static constexpr uint8_t kSync = 0x5A;
  static constexpr uint8_t kVersion = 0x01;
  static constexpr uint8_t kTail0 = 0x00;
  static constexpr uint8_t kTail1 = 0xFF;

  uint8_t sync = kSync;
  uint8_t version = kVersion;
  uint16_t number = 0;
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t typeCopy = 0;
  uint16_t reserved = 0;
  uint8_t tail0 = kTail0;
  uint8_t tail1 = kTail1;

  // A request header as the system sends one: `number` 1, `type` and
  // `typeCopy` the low 16 bits of requestType (a robot command's code is a
  // 32-bit number), `length` 0 until the frame is built.
  static ProtocolHeader request(uint32_t requestType);

  // Sets `type` and `typeCopy` to the low 16 bits of requestType.
  void setType(uint32_t requestType);

  // The 16 wire bytes.
  std::array<uint8_t, kSize> encode() const;
  void encode(uint8_t* out) const;
  // The header of 16 wire bytes; every value is accepted as it stands.
  static ProtocolHeader decode(const uint8_t* in);
};

// One message in one buffer: the header, with `length` set to the body's
// byte count, followed by the body. Throws std::length_error for a body of
// more than 4 GiB - 1 bytes (it cannot be announced).
std::vector<uint8_t> encodeFrame(ProtocolHeader header, const uint8_t* body, std::size_t size);
std::vector<uint8_t> encodeFrame(const ProtocolHeader& header, const std::string& body);
std::vector<uint8_t> encodeFrame(const ProtocolHeader& header, const std::vector<uint8_t>& body);

}  // namespace qlm
