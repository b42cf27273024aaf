// ZipReader: reads entries of a zip archive held in memory, never touching
// the disk. The scene store reads the scene archive with it, and so can
// every other component that gets archive bytes (nested map archives,
// uploads). Archives come from outside, so the reader is bounded: it
// refuses archives whose entry count or claimed unpacked size exceeds its
// limits before it inflates anything, never unpacks more than an entry
// claims, and refuses password-protected entries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qlm {
namespace scene {

// Bounds applied to an archive before anything is unpacked.
struct ZipLimits {
  uint64_t maxEntries = 100000;
  uint64_t maxEntryBytes = 1ull << 30;      // unpacked size of one entry
  uint64_t maxTotalBytes = 4ull << 30;      // unpacked size of all entries
  uint32_t maxNameLength = 4096;
};

// One entry as the archive's central directory describes it.
struct ZipEntry {
  std::string name;  // full path inside the archive, "/" separated
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;  // what the archive claims
  uint32_t crc = 0;
  bool encrypted = false;
  bool directory = false;  // the name ends with "/"
};

class ZipReader {
 public:
  // Opens the archive in `bytes` (kept by the reader). Returns null and an
  // error text when the bytes are not a zip archive or break a limit.
  static std::unique_ptr<ZipReader> open(std::shared_ptr<const std::vector<char>> bytes,
                                         std::string& error, const ZipLimits& limits = ZipLimits());
  static std::unique_ptr<ZipReader> open(std::vector<char> bytes, std::string& error,
                                         const ZipLimits& limits = ZipLimits());

  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The entries in the order the archive stores them.
  const std::vector<ZipEntry>& entries() const { return entries_; }
  bool contains(const std::string& name) const;
  // Sum of the unpacked sizes the entries claim.
  uint64_t claimedTotalBytes() const { return claimedTotal_; }

  // Reads the whole entry `name` into `out` (replaced). False with an error
  // text when there is no such entry, the entry is password-protected, uses
  // an unsupported compression, or its data are damaged. Safe to call from
  // several threads.
  bool read(const std::string& name, std::vector<char>& out, std::string& error) const;
  bool read(const std::string& name, std::string& out, std::string& error) const;

  // True when the bytes begin like a zip archive (local header signature).
  static bool looksLikeZip(const char* data, size_t size);

  // The memory buffer the archive handle reads through (internal).
  struct Stream;

 private:
  ZipReader() = default;
  template <typename Buffer>
  bool readInto(const std::string& name, Buffer& out, std::string& error) const;

  std::shared_ptr<const std::vector<char>> bytes_;
  std::unique_ptr<Stream> stream_;  // memory stream the archive handle reads from
  void* handle_ = nullptr;          // minizip unzFile
  std::vector<ZipEntry> entries_;
  std::vector<std::pair<uint64_t, uint64_t>> positions_;  // per entry: directory offset, number
  std::map<std::string, size_t> index_;  // entry name -> position in entries_
  uint64_t claimedTotal_ = 0;
  mutable std::mutex mutex_;  // guards handle_ and stream_ (one entry read at a time)
};

}  // namespace scene
}  // namespace qlm
