// The in-memory zip writer and reader: round trips, archives from outside
// that are damaged, protected, claim too much or lie about their content,
// and a zip64 archive written by Info-ZIP.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "scene/zip_reader.h"
#include "scene/zip_writer.h"
#include "utils/sys_monitor.h"

namespace qlm {
namespace scene {
namespace {

// Zip record layout used to craft damaged fixtures.
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
// Byte offsets inside one directory record, counted from its signature. kCentralHeader is the
// length of the fixed part; the entry's name starts right after it.
constexpr size_t kCentralFlag = 8, kCentralCrc = 16, kCentralCompressed = 20, kCentralSize = 24,
                 kCentralNameLength = 28, kCentralOffset = 42, kCentralHeader = 46;
// The same for a local header: the name follows at 30, and the entry's data come after the name.
constexpr size_t kLocalFlag = 6, kLocalSize = 22, kLocalHeader = 30;
constexpr size_t kEndCountOnDisk = 8, kEndCount = 10;

// Reads little-endian, highest byte first: 50 4b 01 02 gives 0x02014b50. The cast to uint8_t
// matters because a char may be signed, and a byte of 0x80 or more would then set all the bits
// above it. The caller must make sure that four bytes exist at `at`.
uint32_t get32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint16_t get16(const std::vector<char>& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
// Overwrites four bytes in place and never grows the vector, so every other offset in the archive
// stays valid after an edit.
void put32(std::vector<char>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::vector<char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}

// Calls `edit` with the offsets of every entry's central and local header.
void forEachEntry(std::vector<char>& archive, const std::function<void(size_t central, size_t local)>& edit) {
  // Searches byte by byte and takes the first match as the start of the directory, so entry data
  // ahead of it must not contain the signature.
  size_t at = 0;
  while (at + 4 <= archive.size() && get32(archive, at) != kCentralSignature) ++at;
  // Ends at the first bytes that are not a directory record, normally the end record. The step
  // counts the fixed part and the name only, so records must have no extra field or comment. The
  // name length is read after `edit` has run: an edit may change sizes or offsets, but not the
  // signature or the name length.
  while (at + kCentralHeader <= archive.size() && get32(archive, at) == kCentralSignature) {
    edit(at, get32(archive, at + kCentralOffset));
    at += kCentralHeader + get16(archive, at + kCentralNameLength);
  }
}

// Offset of the end record (the archives made here carry no comment).
size_t endRecord(const std::vector<char>& archive) {
  // An end record without a comment is 22 bytes long and closes the archive. The archive must have
  // at least that many bytes, or the subtraction wraps around.
  size_t at = archive.size() - 22;
  EXPECT_EQ(get32(archive, at), kEndSignature);
  return at;
}

// The whole file (a fixture of this folder).
std::vector<char> fixture(const std::string& name) {
  std::ifstream in(std::string(QLM_TEST_SOURCE_DIR) + "/data/" + name, std::ios::binary);
  // A missing file fails the test by name but does not stop it; the caller then gets an empty
  // vector.
  EXPECT_TRUE(in.good()) << name;
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Peak resident memory of this process in KiB since the last reset. Linux
// keeps the peak (VmHWM) and starts it anew from the current size when 5 is
// written to clear_refs.
bool resetPeakMemory() {
  std::ofstream clear("/proc/self/clear_refs");
  // The flush forces the write to happen now, so that a refusal by the kernel shows in good()
  // below.
  clear << "5" << std::flush;
  return clear.good();
}
double peakMemoryKiB() { return qlm::utils::system::SysMonitor::processMaxPhysicalMemoryKB(); }
double currentMemoryKiB() { return qlm::utils::system::SysMonitor::processPhysicalMemoryKB(); }

std::vector<char> archiveOf(const std::vector<std::pair<std::string, std::string>>& entries,
                            ZipWriter::Method method = ZipWriter::Method::Deflated) {
  ZipWriter writer;
  std::string error;
  // A refused entry is recorded as a failure with the writer's message, and the remaining entries
  // are still added.
  for (const auto& e : entries) EXPECT_TRUE(writer.add(e.first, e.second, error, method)) << error;
  return writer.archive();
}

TEST(ZipTest, WrittenEntriesReadBackInOrder) {
  // The length is given because the text contains zero bytes; without it the string would end
  // after "a".
  std::string binary("a\0b\0\xff\x01", 6);
  std::string big(200000, 'x');
  ZipWriter writer;
  std::string error;
  ASSERT_TRUE(writer.add("vyr.scene", "{\"name\":\"x\"}", error));
  ASSERT_TRUE(writer.add("robots/R1/maps/m.smap", big, error, ZipWriter::Method::Deflated));
  ASSERT_TRUE(writer.add("robots/R1/bin", binary, error, ZipWriter::Method::Stored));
  ASSERT_TRUE(writer.add("empty", "", error));
  // A name already used and an empty name are both refused. The count of 4 after reopening shows
  // that neither attempt left an entry behind.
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
  // 12 is the length of {"name":"x"}; with 200000 and 6 bytes, and nothing for the empty entry,
  // the sum is 200018.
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
  // The last case removes 10 of the 22 bytes of the end record, so its signature is still present
  // but the record is incomplete.
  std::vector<std::pair<std::string, std::vector<char>>> cases{
      {"empty", {}},
      {"text", std::vector<char>{'h', 'e', 'l', 'l', 'o'}},
      {"first half", std::vector<char>(good.begin(), good.begin() + good.size() / 2)},
      {"end record cut", std::vector<char>(good.begin(), good.end() - 10)},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a message from one case cannot satisfy the check of the
    // next.
    std::string error;
    EXPECT_FALSE(ZipReader::open(c.second, error)) << c.first;
    EXPECT_FALSE(error.empty()) << c.first;
  }
}

TEST(ZipTest, DamagedEntryDataAreReportedNotReturned) {
  std::string content(5000, '\0');
  // 7 is odd, so the values run through all 256 bytes before repeating. Even deflated, the entry
  // stays longer than the 101 bytes that the damage below relies on.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Deflated}) {
    std::vector<char> bytes = archiveOf({{"data.bin", content}}, method);
    // Skips the 30-byte header and the 8 letters of "data.bin", then alters the data byte at index
    // 100. XOR with a nonzero value is certain to change it. The headers stay intact, so open
    // succeeds and only read can notice.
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
    // Bit 0 of the flags marks an entry as encrypted. It is set in both headers so that they
    // agree, while the data stay as written: the refusal has to come from the flag, not from
    // unreadable content.
    put16(bytes, central + kCentralFlag, get16(bytes, central + kCentralFlag) | 1);
    put16(bytes, local + kLocalFlag, get16(bytes, local + kLocalFlag) | 1);
  });
  std::string error;
  auto reader = ZipReader::open(bytes, error);
  ASSERT_TRUE(reader) << error;
  std::string out;
  // One protected entry must not keep the others from being read.
  EXPECT_TRUE(reader->read("plain", out, error)) << error;
  EXPECT_TRUE(reader->entries()[1].encrypted);
  EXPECT_FALSE(reader->read("secret", out, error));
  EXPECT_NE(error.find("password-protected"), std::string::npos) << error;
}

TEST(ZipTest, ArchivesClaimingTooMuchAreRefusedBeforeUnpacking) {
  // Seventy entries that claim 62 MB each: 4.3 GB in all, each below the
  // per-entry bound.
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 70; ++i) entries.emplace_back("part" + std::to_string(i), "small");
  std::vector<char> tooMuch = archiveOf(entries);
  forEachEntry(tooMuch, [&](size_t central, size_t local) {
    // 70 times 62000000 is 4340000000, just above the 32-bit range; a total kept in 32 bits would
    // wrap to about 45 million and look harmless.
    put32(tooMuch, central + kCentralSize, 62000000u);
    put32(tooMuch, local + kLocalSize, 62000000u);
  });
  std::string error;
  EXPECT_FALSE(ZipReader::open(tooMuch, error));
  EXPECT_NE(error.find("unpacked bytes in all"), std::string::npos) << error;

  ZipLimits limits;
  limits.maxEntryBytes = 1000;
  EXPECT_FALSE(ZipReader::open(archiveOf({{"big", std::string(1001, 'b')}}), error, limits));
  EXPECT_NE(error.find("'big' claims 1001"), std::string::npos) << error;

  // Back to the defaults, so that the 1000-byte bound cannot be the cause of the next refusal.
  limits = ZipLimits();
  limits.maxEntries = 2;
  EXPECT_FALSE(ZipReader::open(archiveOf({{"a", "1"}, {"b", "2"}, {"c", "3"}}), error, limits));
  EXPECT_NE(error.find("entries"), std::string::npos) << error;
}

TEST(ZipTest, HostileArchivesCostNoMoreThanTheirRealData) {
  std::string error;
  // A few bytes that claim a gigabyte (allowed here, to reach the read).
  ZipLimits generous;
  // The ull suffix is needed: 4 << 30 does not fit in an int.
  generous.maxEntryBytes = generous.maxTotalBytes = 4ull << 30;
  std::vector<char> claimsGigabyte = archiveOf({{"vyr.scene", "{}\n"}});
  forEachEntry(claimsGigabyte, [&](size_t central, size_t local) {
    put32(claimsGigabyte, central + kCentralSize, 1u << 30);
    put32(claimsGigabyte, local + kLocalSize, 1u << 30);
  });

  // 16 MiB of zeros, about 16 kB deflated, claiming 1000 bytes.
  std::vector<char> runsOn = archiveOf({{"bomb", std::string(16 << 20, '\0')}});
  forEachEntry(runsOn, [&](size_t central, size_t local) {
    put32(runsOn, central + kCentralSize, 1000);
    put32(runsOn, local + kLocalSize, 1000);
  });

  // Four directory records, one deflate stream: each record copies the first.
  std::vector<char> sharedHeader =
      archiveOf({{"a", std::string(16 << 20, '\0')}, {"b", "1"}, {"c", "2"}, {"d", "3"}});
  size_t firstCentral = 0;
  forEachEntry(sharedHeader, [&](size_t central, size_t) {
    // Zero can stand for "none seen yet" because a local header precedes the directory, so no
    // record starts at offset 0.
    if (!firstCentral) {
      firstCentral = central;
      return;
    }
    // Names are left alone, so four differently named entries now describe the data of "a" with
    // matching checksum and sizes. Together they claim 64 MiB from a single stream.
    for (size_t field : {kCentralCrc, kCentralCompressed, kCentralSize, kCentralOffset}) {
      put32(sharedHeader, central + field, get32(sharedHeader, firstCentral + field));
    }
  });

  // Directories that lie about the data.
  std::vector<char> tooManyEntries = archiveOf({{"a", "alpha"}, {"b", "beta"}});
  // Both counts get the same value, so they agree with each other and contradict only the two
  // records present.
  put16(tooManyEntries, endRecord(tooManyEntries) + kEndCountOnDisk, 9);
  put16(tooManyEntries, endRecord(tooManyEntries) + kEndCount, 9);
  std::vector<char> dataPastEnd = archiveOf({{"a", std::string(5000, 'a')}});
  forEachEntry(dataPastEnd, [&](size_t central, size_t) { put32(dataPastEnd, central + kCentralCompressed, 1u << 20); });
  std::vector<char> headerInDirectory = archiveOf({{"a", "alpha"}});
  forEachEntry(headerInDirectory, [&](size_t central, size_t) {
    // Points the record at itself. forEachEntry steps by the record's own position, so the changed
    // offset does not disturb the walk.
    put32(headerInDirectory, central + kCentralOffset, static_cast<uint32_t>(central));
  });
  std::vector<char> headerMidData = archiveOf({{"a", std::string(5000, 'a')}}, ZipWriter::Method::Stored);
  // The data start at 31 (30 bytes of header, 1 of name), so offset 100 falls among the letters.
  // Stored, not deflated, keeps those bytes predictable.
  forEachEntry(headerMidData, [&](size_t central, size_t) { put32(headerMidData, central + kCentralOffset, 100); });
  std::vector<char> storedClaimsMore = archiveOf({{"a", "alpha"}}, ZipWriter::Method::Stored);
  forEachEntry(storedClaimsMore, [&](size_t central, size_t) { put32(storedClaimsMore, central + kCentralSize, 50); });

  // Holds its own copy of the archive, so one fixture can be tried under different limits.
  struct Case {
    const char* what;
    std::vector<char> archive;
    ZipLimits limits;
    bool openRefuses;  // else open succeeds and reading the first entry fails
    const char* reason;
  };
  std::vector<Case> cases{
      {"claims a gigabyte", claimsGigabyte, generous, false, "shorter than the 1073741824 bytes it claims"},
      {"claims a gigabyte, scene bounds", claimsGigabyte, ZipLimits(), true, "allowed for one entry"},
      {"unpacks beyond its claim", runsOn, ZipLimits(), false, "more than the 1000 bytes it claims"},
      {"records share a local header", sharedHeader, ZipLimits(), true, "'a' and 'b' share one local header"},
      {"more entries than records", tooManyEntries, ZipLimits(), true, "more than its directory holds"},
      {"data past the archive", dataPastEnd, ZipLimits(), false, "run past the archive's data"},
      {"local header in the directory", headerInDirectory, ZipLimits(), true, "no data before the archive's directory"},
      {"no local header at the offset", headerMidData, ZipLimits(), false, "local header is missing"},
      {"stored entry claims more", storedClaimsMore, ZipLimits(), false, "stored with 5 bytes but claiming 50"},
  };

  // Must come after the fixtures are built, so that their memory is part of the baseline. If the
  // reset fails, the earlier peak becomes the baseline, and only growth beyond that peak is
  // measured.
  const bool peakReset = resetPeakMemory();
  const double before = peakReset ? currentMemoryKiB() : peakMemoryKiB();
  for (const Case& c : cases) {
    // Cleared so that the reason found below belongs to this case.
    error.clear();
    auto reader = ZipReader::open(c.archive, error, c.limits);
    if (!c.openRefuses) {
      ASSERT_TRUE(reader) << c.what << ": " << error;
      // Starts non-empty, so a read that clears or partly fills the output before failing is
      // caught.
      std::vector<char> out{'x'};
      EXPECT_FALSE(reader->read(reader->entries().front().name, out, error)) << c.what;
      EXPECT_EQ(out, std::vector<char>{'x'}) << c.what;
    } else {
      EXPECT_FALSE(reader) << c.what;
    }
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
  }
  // The archives above are in memory already; refusing them costs little
  // beside (the bound leaves room for allocator and sanitizer bookkeeping).
  EXPECT_LT(peakMemoryKiB() - before, 32 * 1024.0) << "peak reset: " << peakReset;
}

TEST(ZipTest, Zip64ArchiveWrittenByInfoZipIsRead) {
  // Made with Info-ZIP 3.0, zip64 forced, the last entry piped in:
  //   printf 'streamed\n' | zip -fz -X out.zip vyr.scene robots/R1/maps/m.smap -
  // Every directory record keeps its unpacked size in the zip64 extra field
  // and the archive ends with a zip64 end record.
  std::string error;
  auto reader = ZipReader::open(fixture("infozip_zip64.zip"), error);
  ASSERT_TRUE(reader) << error;
  std::string map;
  // 2000 lines of 11 bytes, 22000 in all; this must match the map inside the fixture byte for
  // byte.
  for (int i = 0; i < 2000; ++i) map += "0123456789\n";
  const std::vector<std::pair<std::string, std::string>> expected{
      {"vyr.scene", "{\"name\":\"zip64\"}"}, {"robots/R1/maps/m.smap", map}, {"-", "streamed\n"}};
  // Fatal on mismatch, because the loop below indexes entries() by the expected count.
  ASSERT_EQ(reader->entries().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(reader->entries()[i].name, expected[i].first);
    EXPECT_EQ(reader->entries()[i].uncompressedSize, expected[i].second.size()) << expected[i].first;
    std::string text;
    EXPECT_TRUE(reader->read(expected[i].first, text, error)) << error;
    EXPECT_EQ(text, expected[i].second);
  }
}

}  // namespace
}  // namespace scene
}  // namespace qlm
