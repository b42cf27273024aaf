// Encoding and decoding of the framed protocol's 16-byte header.
#include "utils/network/protocol_header.h"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace qlm {

namespace {
// Shifting writes the high byte first whatever the host's byte order: 0x1234 becomes 0x12, 0x34.
void put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}
void put32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}
uint16_t get16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }
uint32_t get32(const uint8_t* in) {
  // The casts come before the shifts because a uint8_t is promoted to int, where 0x80 << 24 does
  // not fit. get16() needs none: 0xFF << 8 is 65280.
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}
}  // namespace

ProtocolHeader ProtocolHeader::request(uint32_t requestType) {
  ProtocolHeader header;
  header.number = 1;
  header.setType(requestType);
  return header;
}

void ProtocolHeader::setType(uint32_t requestType) {
  // Only the low 16 bits travel: 0x12345 is sent as 0x2345.
  type = static_cast<uint16_t>(requestType & 0xFFFFu);
  typeCopy = type;
}

// `out` must have room for kSize bytes; nothing is checked here.
void ProtocolHeader::encode(uint8_t* out) const {
  out[0] = sync;
  out[1] = version;
  put16(out + 2, number);
  put32(out + 4, length);
  put16(out + 8, type);
  put16(out + 10, typeCopy);
  put16(out + 12, reserved);
  out[14] = tail0;
  out[15] = tail1;
}

std::array<uint8_t, ProtocolHeader::kSize> ProtocolHeader::encode() const {
  std::array<uint8_t, kSize> bytes{};
  encode(bytes.data());
  return bytes;
}

// Reads 16 bytes unconditionally, so the caller checks the available size first, as
// TCPConnection::takeFrame() does. Field values are not judged here either: takeFrame() compares
// the length with its limit.
ProtocolHeader ProtocolHeader::decode(const uint8_t* in) {
  ProtocolHeader header;
  header.sync = in[0];
  header.version = in[1];
  header.number = get16(in + 2);
  header.length = get32(in + 4);
  header.type = get16(in + 8);
  header.typeCopy = get16(in + 10);
  header.reserved = get16(in + 12);
  header.tail0 = in[14];
  header.tail1 = in[15];
  return header;
}

// The header is taken by value, so setting the length leaves the caller's copy alone, and any
// length it held is overwritten.
std::vector<uint8_t> encodeFrame(ProtocolHeader header, const uint8_t* body, std::size_t size) {
  // Has to precede the cast, which would turn a body of exactly 4 GiB into length 0.
  if (size > std::numeric_limits<uint32_t>::max()) throw std::length_error("frame body longer than 4 GiB - 1");
  header.length = static_cast<uint32_t>(size);
  std::vector<uint8_t> frame(ProtocolHeader::kSize + size);
  header.encode(frame.data());
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(frame.data() + ProtocolHeader::kSize, body, size);
  return frame;
}

std::vector<uint8_t> encodeFrame(const ProtocolHeader& header, const std::string& body) {
  return encodeFrame(header, reinterpret_cast<const uint8_t*>(body.data()), body.size());
}

std::vector<uint8_t> encodeFrame(const ProtocolHeader& header, const std::vector<uint8_t>& body) {
  return encodeFrame(header, body.data(), body.size());
}

}  // namespace qlm
