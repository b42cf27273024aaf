// ZipReader: reads entries of a zip archive held in memory, never touching
// the disk. The scene store reads the scene archive with it, and so can
// every other component that gets archive bytes (nested map archives,
// uploads). Archives come from outside, so the reader is bounded:
//  - opening refuses archives whose entry count or claimed unpacked sizes
//    exceed the limits, whose directory records share one local header
//    (one deflate stream unpacked under many names), or whose directory
//    points outside the archive, before anything is unpacked;
//  - reading grows the entry's buffer as data arrive, never to the size the
//    archive claims, and stops one byte past the claim: an entry whose data
//    end early or run on is refused, so no entry ever costs more memory or
//    time than its real data, bounded by its claim;
//  - password-protected entries and methods other than stored and deflated
//    are refused.
// Zip64 archives (sizes and offsets in the zip64 extra field, the zip64 end
// record), as common tools write them, are read like any other.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qlm {
namespace scene {

// Bounds applied to an archive before anything is unpacked. The defaults
// are what a scene archive needs: its site description, the robots' models
// and maps. Every robot carries its own copy of the site's maps, so the
// unpacked total grows with the fleet (1,000 robots with 2 MB maps unpack
// to about 2 GB) while the copies pack small. Readers unpack one entry at a
// time, so their memory is bounded by the packed archive and one entry; the
// total bounds the time a full read takes (a few seconds per GB).
struct ZipLimits {
  static constexpr uint64_t kDefaultMaxEntries = 100000;
  static constexpr uint64_t kDefaultMaxEntryBytes = 64ull << 20;  // unpacked size of one entry
  static constexpr uint64_t kDefaultMaxTotalBytes = 4ull << 30;   // unpacked size of all entries
  static constexpr uint32_t kDefaultMaxNameLength = 4096;

  uint64_t maxEntries = kDefaultMaxEntries;
  uint64_t maxEntryBytes = kDefaultMaxEntryBytes;
  uint64_t maxTotalBytes = kDefaultMaxTotalBytes;
  uint32_t maxNameLength = kDefaultMaxNameLength;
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

  // Reads the whole entry `name` into `out` (replaced only on success).
  // False with an error text when there is no such entry, the entry is
  // password-protected, uses an unsupported compression, or its data are
  // damaged or differ in size from its claim. Safe to call from several
  // threads: a read changes nothing in the reader.
  bool read(const std::string& name, std::vector<char>& out, std::string& error) const;
  bool read(const std::string& name, std::string& out, std::string& error) const;

  // The entry read() reads for `name`, its data as the archive holds them
  // (packed, for a deflated entry: entry->compressedSize bytes) and its
  // compression method, without unpacking. False with an error text where
  // read() refuses the entry before unpacking (no such entry, protected,
  // unsupported method, local header or data out of place). Two entries
  // with equal method, checksum, sizes and packed data read alike: both
  // succeed with the same content, or both fail.
  bool packedData(const std::string& name, const ZipEntry*& entry, const char*& data, uint16_t& method,
                  std::string& error) const;

  // True when the bytes begin like a zip archive (local header signature).
  static bool looksLikeZip(const char* data, size_t size);

 private:
  // Where an entry's data are found.
  struct Location {
    uint64_t localHeader = 0;  // offset of the entry's local header
    uint16_t method = 0;       // compression method
  };

  ZipReader() = default;
  // The entry's location and the offset of its data in the archive after
  // the checks read() makes before unpacking.
  bool locate(const std::string& name, const ZipEntry*& entry, const Location*& location, uint64_t& data,
              std::string& error) const;
  template <typename Buffer>
  bool readInto(const std::string& name, Buffer& out, std::string& error) const;
  template <typename Buffer>
  bool inflateInto(const ZipEntry& entry, const char* data, Buffer& out, std::string& error) const;

  std::shared_ptr<const std::vector<char>> bytes_;
  uint64_t dataEnd_ = 0;  // entries' headers and data lie before this offset (the directory)
  std::vector<ZipEntry> entries_;
  std::vector<Location> locations_;      // per entry, in the order of entries_
  std::map<std::string, size_t> index_;  // entry name -> position in entries_
  uint64_t claimedTotal_ = 0;
};

}  // namespace scene
}  // namespace qlm
