// The framed protocol's 16-byte header: wire bytes of requests, decoding and
// the body length in bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/network/protocol_header.h"

using qlm::ProtocolHeader;

namespace {
// Each int is cut to its low 8 bits, so an entry of 256 would silently become 0; keep table
// entries within 0 to 255.
std::vector<uint8_t> bytesOf(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}
}  // namespace

TEST(ProtocolHeader, RequestFramesHaveTheWireBytesOfTheProtocol) {
  struct Case {
    const char* name;
    // Wider than the header's 16-bit type field, so a row can pass 0x12345 and expect 0x2345 in
    // both places.
    uint32_t type;
    std::string body;
    std::vector<uint8_t> header;
  };
  const Case cases[] = {
      {"empty request 1022", 1022, "", bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 0, 0x03, 0xFE, 0x03, 0xFE, 0, 0, 0, 0xFF})},
      {"type above 65535 keeps its low 16 bits", 0x12345, "",
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 0, 0x23, 0x45, 0x23, 0x45, 0, 0, 0, 0xFF})},
      // "Ä" is 2 bytes, "€" 3, "x" 1: the length counts bytes, not characters.
      {"length is the UTF-8 byte count", 3066, "\xC3\x84\xE2\x82\xACx",
       bytesOf({0x5A, 1, 0, 1, 0, 0, 0, 6, 0x0B, 0xFA, 0x0B, 0xFA, 0, 0, 0, 0xFF})},
      {"multi-byte length is big-endian", 1, std::string(0x10203, 'a'),
       bytesOf({0x5A, 1, 0, 1, 0, 1, 0x02, 0x03, 0, 1, 0, 1, 0, 0, 0, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> frame = qlm::encodeFrame(ProtocolHeader::request(c.type), c.body);
    // This has to be an ASSERT: the lines below step 16 bytes into the frame and would leave a
    // shorter one.
    ASSERT_EQ(frame.size(), ProtocolHeader::kSize + c.body.size());
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 16), c.header);
    EXPECT_EQ(std::string(frame.begin() + 16, frame.end()), c.body);

    // decode() gets a bare pointer and no size, so the caller must guarantee 16 readable bytes;
    // the size check above does.
    const ProtocolHeader back = ProtocolHeader::decode(frame.data());
    EXPECT_EQ(back.sync, 0x5A);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.number, 1);
    EXPECT_EQ(back.length, c.body.size());
    EXPECT_EQ(back.type, c.type & 0xFFFF);
    EXPECT_EQ(back.typeCopy, c.type & 0xFFFF);
    EXPECT_EQ(back.reserved, 0);
    EXPECT_EQ(back.tail0, 0x00);
    EXPECT_EQ(back.tail1, 0xFF);
  }
}

TEST(ProtocolHeader, NewHeaderAndAnyDecodedBytesEncodeBackUnchanged) {
  // Unlike a request, a default header has number 0 instead of 1, while sync, version and the
  // closing 0xFF are already set.
  const auto fresh = ProtocolHeader().encode();
  EXPECT_EQ(std::vector<uint8_t>(fresh.begin(), fresh.end()),
            bytesOf({0x5A, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}));

  // A peer's header with unusual single bytes is taken as it stands.
  const auto odd = bytesOf({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0,
                            0x0F});
  // All 16 bytes differ, so a swapped or shifted field shows up. type and typeCopy differ as well,
  // which proves that each is read from its own place.
  const ProtocolHeader h = ProtocolHeader::decode(odd.data());
  EXPECT_EQ(h.sync, 0x11);
  EXPECT_EQ(h.version, 0x22);
  EXPECT_EQ(h.number, 0x3344);
  EXPECT_EQ(h.length, 0x55667788u);
  EXPECT_EQ(h.type, 0x99AA);
  EXPECT_EQ(h.typeCopy, 0xBBCC);
  EXPECT_EQ(h.reserved, 0xDDEE);
  EXPECT_EQ(h.tail0, 0xF0);
  EXPECT_EQ(h.tail1, 0x0F);
  const auto again = h.encode();
  EXPECT_EQ(std::vector<uint8_t>(again.begin(), again.end()), odd);
}
