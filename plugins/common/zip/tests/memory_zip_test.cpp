// MemoryZip on archives built in memory: what opens, what an entry look-up
// finds, and how damaged and protected entries are reported.
#include "zip/memory_zip.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/zip_reader.h"
#include "support/zip_fixtures.h"

namespace {

using qlm::scene::ZipWriter;
using zip_test::archiveOf;

// Each test builds its archive in memory, opens a MemoryZip over it and compares what extract()
// returns with what the buffer then holds. Failures to open are turned into text by openError(),
// so that the message itself can be compared. Protection and damage are written into the finished
// archive bytes, which therefore has to happen before the MemoryZip copies them.
std::string openError(const std::vector<char>& bytes) {
  try {
    MemoryZip zip(bytes, "");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "opened";
}

std::string text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(MemoryZipTest, BytesThatAreNoArchiveAreRefused) {
  const std::string json = "{\"header\":{\"map_name\":\"m1\"}}";
  // The empty vector is refused before any reader is tried; the JSON text gets as far as
  // ZipReader::open(), and both end in the same message.
  for (const std::vector<char>& bytes : {std::vector<char>{}, std::vector<char>(json.begin(), json.end())}) {
    EXPECT_EQ(openError(bytes), "Error loading zip in memory!");
  }
}

TEST(MemoryZipTest, EntriesAreFoundByTheirExactFullPath) {
  std::vector<char> bytes = archiveOf({{"0.SMAP", "capitals"},
                                       {"robots/R1/models/robot.model", "{\"model\":1}"},
                                       {"empty", ""}});
  MemoryZip zip(bytes, "");
  // Overwriting the source after construction would break the look-ups below if the archive still
  // pointed at it.
  bytes.assign(3, 'x');  // the reader keeps its own copy

  std::vector<char> out;
  EXPECT_FALSE(zip.extract("0.smap", out));
  EXPECT_FALSE(zip.extract("robot.model", out));
  EXPECT_FALSE(zip.extract("", out));
  EXPECT_TRUE(out.empty());
  // An entry without content is still a success: true with nothing appended, unlike the false of
  // an unknown name.
  EXPECT_TRUE(zip.extract("empty", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(zip.extract("robots/R1/models/robot.model", out));
  EXPECT_EQ(text(out), "{\"model\":1}");
  // Nothing empties the caller's buffer: a second read appends.
  EXPECT_TRUE(zip.extract("robots/R1/models/robot.model", out));
  EXPECT_EQ(text(out), "{\"model\":1}{\"model\":1}");
  std::string asText = "a:";
  EXPECT_TRUE(zip.extract("0.SMAP", asText));
  EXPECT_EQ(asText, "a:capitals");
}

// The scene's archive is read through its own reader, neither copied nor
// opened again.
TEST(MemoryZipTest, OverAnOpenedReaderEntriesReadAsOverItsBytes) {
  std::string error;
  std::shared_ptr<const qlm::scene::ZipReader> reader =
      qlm::scene::ZipReader::open(archiveOf({{"robots/R1/models/robot.model", "{\"model\":1}"}}), error);
  // Stops here with the reader's own error text, as a null reader would make the constructor below
  // throw.
  ASSERT_TRUE(reader) << error;
  MemoryZip zip(reader);
  std::string out;
  EXPECT_FALSE(zip.extract("robot.model", out));
  EXPECT_TRUE(zip.extract("robots/R1/models/robot.model", out));
  EXPECT_EQ(out, "{\"model\":1}");
  EXPECT_THROW(MemoryZip(std::shared_ptr<const qlm::scene::ZipReader>()), std::runtime_error);
}

TEST(MemoryZipTest, ProtectedEntryThrowsAndDamagedEntryReadsFalse) {
  std::string content(4000, '\0');
  // The product wraps at 256, so the bytes vary: index 20 gives 260, stored as 4.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  for (auto method : {ZipWriter::Method::Stored, ZipWriter::Method::Deflated}) {
    std::vector<char> bytes = archiveOf({{"plain", "visible"}, {"secret", "hidden"}, {"data", content}}, method);
    zip_test::protectEntry(bytes, "secret");
    // The offset counts in the data as packed. Stored, it hits content[100], where 1300 wraps to
    // 0x14 and the flip makes it 0x4e; deflated, it hits the compressed stream.
    zip_test::damageEntry(bytes, "data", 100);
    MemoryZip zip(bytes, "password");

    // The leading k shows that neither the throw nor the failed read touches what the caller
    // already had.
    std::vector<char> out{'k'};
    try {
      zip.extract("secret", out);
      ADD_FAILURE() << "a protected entry was read";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Error -102 opening internal file 'secret' in zip");
    }
    EXPECT_FALSE(zip.extract("data", out));
    EXPECT_EQ(text(out), "k");
    // The edits to the other two entries leave this one readable, and the same object still serves
    // it after both failures.
    EXPECT_TRUE(zip.extract("plain", out));
    EXPECT_EQ(text(out), "kvisible");
  }
}

}  // namespace
