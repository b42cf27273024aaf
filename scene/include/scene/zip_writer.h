// ZipWriter: builds a zip archive in memory. The scene packing tool makes the
// default scene archive with it, and tests make archives with it. Entries
// are stored or deflated; time stamps are fixed (1980-01-01), so the same
// entries always give the same bytes. Without zip64: an entry must be below
// 4 GiB and the archive hold fewer than 65535 entries.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qlm {
namespace scene {

class ZipWriter {
 public:
  enum class Method { Stored, Deflated };

  // Appends one entry. False with an error text when the name is empty or
  // already used, the data are too large, or compression fails.
  bool add(const std::string& name, const std::string& data, std::string& error,
           Method method = Method::Deflated);

  // The archive with every entry added so far (central directory included).
  std::vector<char> archive() const;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t offset = 0;  // of the entry's local header
  };
  // The fields a local header and its central directory record both hold,
  // in the same order: from the version needed to the extra field length.
  static void putSharedFields(std::vector<char>& out, const Entry& e);

  std::vector<char> body_;  // local headers and data
  std::vector<Entry> entries_;
  std::set<std::string> names_;
};

}  // namespace scene
}  // namespace qlm
