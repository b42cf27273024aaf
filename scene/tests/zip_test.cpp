// The in-memory zip writer and reader: round trips, and archives from
// outside that are damaged, protected or claim too much.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "scene/zip_reader.h"
#include "scene/zip_writer.h"

namespace qlm {
namespace scene {
namespace {

// Zip record layout used to craft damaged fixtures.
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kCentralFlag = 8, kCentralSize = 24, kCentralNameLength = 28, kCentralOffset = 42,
                 kCentralHeader = 46;
constexpr size_t kLocalFlag = 6, kLocalSize = 22, kLocalHeader = 30;

uint32_t get32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t get16(const std::vector<char>& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
void put32(std::vector<char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::vector<char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Calls `edit` with the offsets of every entry's central and local header.
void forEachEntry(std::vector<char>& archive, const std::function<void(size_t central, size_t local)>& edit) {
  size_t at = 0;
  while (at + 4 <= archive.size() && get32(archive, at) != kCentralSignature) ++at;
  while (at + kCentralHeader <= archive.size() && get32(archive, at) == kCentralSignature) {
    edit(at, get32(archive, at + kCentralOffset));
    at += kCentralHeader + get16(archive, at + kCentralNameLength);
  }
}

std::vector<char> archiveOf(const std::vector<std::pair<std::string, std::string>>& entries,
                            ZipWriter::Method method = ZipWriter::Method::Deflated) {
  ZipWriter writer;
  std::string error;
  for (const auto& e : entries) EXPECT_TRUE(writer.add(e.first, e.second, error, method)) << error;
  return writer.archive();
}

TEST(ZipTest, WrittenEntriesReadBackInOrder) {
  std::string binary("a\0b\0\xff\x01", 6);
  std::string big(200000, 'x');
  ZipWriter writer;
  std::string error;
  ASSERT_TRUE(writer.add("vyr.scene", "{\"name\":\"x\"}", error));
  ASSERT_TRUE(writer.add("robots/R1/maps/m.smap", big, error, ZipWriter::Method::Deflated));
  ASSERT_TRUE(writer.add("robots/R1/bin", binary, error, ZipWriter::Method::Stored));
  ASSERT_TRUE(writer.add("empty", "", error));
  EXPECT_FALSE(writer.add("empty", "again", error));
  EXPECT_FALSE(writer.add("", "nameless", error));
  std::vector<char> bytes = writer.archive();
  EXPECT_LT(bytes.size(), big.size() / 10);  // deflated
  ASSERT_TRUE(ZipReader::looksLikeZip(bytes.data(), bytes.size()));

  auto reader = ZipReader::open(bytes, error);
  ASSERT_TRUE(reader) << error;
  ASSERT_EQ(reader->entries().size(), 4u);
  EXPECT_EQ(reader->entries()[0].name, "vyr.scene");
  EXPECT_EQ(reader->entries()[3].name, "empty");
  EXPECT_EQ(reader->claimedTotalBytes(), 12u + big.size() + binary.size());
  std::string text;
  ASSERT_TRUE(reader->read("robots/R1/maps/m.smap", text, error)) << error;
  EXPECT_EQ(text, big);
  ASSERT_TRUE(reader->read("robots/R1/bin", text, error)) << error;
  EXPECT_EQ(text, binary);
  ASSERT_TRUE(reader->read("empty", text, error)) << error;
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(reader->read("missing", text, error));
  EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(ZipTest, BytesThatAreNotAnArchiveAreRefused) {
  std::vector<char> good = archiveOf({{"a", "alpha"}, {"b", "beta"}});
  std::vector<std::pair<std::string, std::vector<char>>> cases{
      {"empty", {}},
      {"text", std::vector<char>{'h', 'e', 'l', 'l', 'o'}},
      {"first half", std::vector<char>(good.begin(), good.begin() + good.size() / 2)},
      {"end record cut", std::vector<char>(good.begin(), good.end() - 10)},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ZipReader::open(c.second, error)) << c.first;
    EXPECT_FALSE(error.empty()) << c.first;
  }
}

TEST(ZipTest, DamagedEntryDataAreReportedNotReturned) {
  std::string content(5000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Deflated}) {
    std::vector<char> bytes = archiveOf({{"data.bin", content}}, method);
    forEachEntry(bytes, [&](size_t, size_t local) { bytes[local + kLocalHeader + 8 + 100] ^= 0x5a; });
    std::string error;
    auto reader = ZipReader::open(bytes, error);
    ASSERT_TRUE(reader) << error;
    std::string out = "unchanged";
    EXPECT_FALSE(reader->read("data.bin", out, error));
    EXPECT_NE(error.find("damaged"), std::string::npos) << error;
    EXPECT_EQ(out, "unchanged");
  }
}

TEST(ZipTest, PasswordProtectedEntryIsRefused) {
  std::vector<char> bytes = archiveOf({{"plain", "visible"}, {"secret", "hidden"}});
  forEachEntry(bytes, [&](size_t central, size_t local) {
    if (std::memcmp(&bytes[central + kCentralHeader], "secret", 6) != 0) return;
    put16(bytes, central + kCentralFlag, get16(bytes, central + kCentralFlag) | 1);
    put16(bytes, local + kLocalFlag, get16(bytes, local + kLocalFlag) | 1);
  });
  std::string error;
  auto reader = ZipReader::open(bytes, error);
  ASSERT_TRUE(reader) << error;
  std::string out;
  EXPECT_TRUE(reader->read("plain", out, error)) << error;
  EXPECT_TRUE(reader->entries()[1].encrypted);
  EXPECT_FALSE(reader->read("secret", out, error));
  EXPECT_NE(error.find("password-protected"), std::string::npos) << error;
}

TEST(ZipTest, ArchivesClaimingTooMuchAreRefusedBeforeUnpacking) {
  // Ten entries that claim 1e9 bytes each: 10 GB in all, each below the
  // per-entry bound.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 10; ++i) entries.emplace_back("part" + std::to_string(i), "small");
  std::vector<char> tenGigabytes = archiveOf(entries);
  forEachEntry(tenGigabytes, [&](size_t central, size_t local) {
    put32(tenGigabytes, central + kCentralSize, 1000000000u);
    put32(tenGigabytes, local + kLocalSize, 1000000000u);
  });
  std::string error;
  EXPECT_FALSE(ZipReader::open(tenGigabytes, error));
  EXPECT_NE(error.find("unpacked bytes in all"), std::string::npos) << error;

  ZipLimits limits;
  limits.maxEntryBytes = 1000;
  EXPECT_FALSE(ZipReader::open(archiveOf({{"big", std::string(1001, 'b')}}), error, limits));
  EXPECT_NE(error.find("'big' claims 1001"), std::string::npos) << error;

  limits = ZipLimits();
  limits.maxEntries = 2;
  EXPECT_FALSE(ZipReader::open(archiveOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}), error, limits));
  EXPECT_NE(error.find("entries"), std::string::npos) << error;
}

TEST(ZipTest, EntryIsNeverUnpackedBeyondWhatItClaims) {
  // A megabyte of zeros deflates to about a kilobyte; the headers claim 100.
  std::vector<char> bytes = archiveOf({{"bomb", std::string(1 << 20, '\0')}});
  forEachEntry(bytes, [&](size_t central, size_t local) {
    put32(bytes, central + kCentralSize, 100);
    put32(bytes, local + kLocalSize, 100);
  });
  std::string error;
  auto reader = ZipReader::open(bytes, error);
  ASSERT_TRUE(reader) << error;
  EXPECT_EQ(reader->claimedTotalBytes(), 100u);
  std::vector<char> out;
  EXPECT_FALSE(reader->read("bomb", out, error));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

}  // namespace
}  // namespace scene
}  // namespace qlm
