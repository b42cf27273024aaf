// In-memory zip reading on zlib. Opening finds the end record (and the
// zip64 end record when there is one), which locates the central directory;
// its records give the entries with their claimed sizes and the offsets of
// their local headers. Reading an entry goes from its local header to its
// data and unpacks them into a buffer that grows as output arrives, checked
// against the claimed size and the checksum.
#include "scene/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "zip_format.h"

namespace qlm {
namespace scene {

namespace {

using namespace zipformat;

// Output a single inflate step may add to an entry's buffer.
constexpr uint64_t kInflateStepBytes = 256 * 1024;
// Input handed to zlib at once (its counters are 32-bit).
constexpr uint64_t kInflateInputBytes = 1ull << 30;

// Little-endian fields of the archive; callers check has() before reading.
class Fields {
 public:
  // Holds the pointer without owning the buffer. The size may be smaller than the buffer: locate()
  // passes dataEnd_, so has() then fails for a range that reaches into the directory.
  Fields(const char* data, uint64_t size) : data_(data), size_(size) {}
  uint64_t size() const { return size_; }
  // Written as a subtraction because both arguments can come from the archive and their sum could
  // wrap. With a size of 100, at 90 and a count of 2^64 - 1, the sum would wrap to 89, while
  // comparing the count with 10 refuses it.
  bool has(uint64_t at, uint64_t count) const { return at <= size_ && count <= size_ - at; }
  const char* at(uint64_t at) const { return data_ + at; }
  // Put together byte by byte, so the result depends neither on the host's byte order nor on
  // alignment: the bytes 50 4b give 0x4b50.
  uint16_t u16(uint64_t at) const { return static_cast<uint16_t>(byte(at) | byte(at + 1) << 8); }
  uint32_t u32(uint64_t at) const { return u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16; }
  uint64_t u64(uint64_t at) const { return u32(at) | static_cast<uint64_t>(u32(at + 4)) << 32; }

 private:
  // The cast to uint8_t comes first because char may be signed; a byte 0xff would otherwise widen
  // to 0xffffffff and spoil the fields built from it.
  uint32_t byte(uint64_t at) const { return static_cast<uint8_t>(data_[at]); }
  const char* data_;
  uint64_t size_;
};

// The central directory as the end record describes it.
struct Directory {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t count = 0;  // entries the archive claims
};

std::string quoted(const std::string& name) { return "'" + name + "'"; }

// The last end record of the archive (a comment may follow it).
bool findEndRecord(const Fields& f, uint64_t& at) {
  if (f.size() < kEndRecordBytes) return false;
  const uint64_t last = f.size() - kEndRecordBytes;
  // A comment has at most 65535 bytes, which bounds the search. In an archive of 100000 bytes it
  // runs from 99978 back to 34443.
  const uint64_t first = last > kMaxCommentBytes ? last - kMaxCommentBytes : 0;
  // The test compares before it decrements, so the body sees last down to first inclusive, offset
  // 0 too, and the unsigned position never wraps inside the body.
  for (uint64_t pos = last + 1; pos-- > first;) {
    // The comment length must fit in what follows the record, which rules out many chance
    // signatures. It may be smaller than the rest, so trailing bytes after the comment are
    // tolerated.
    if (f.u32(pos) == kEndSignature && f.u16(pos + 20) <= f.size() - kEndRecordBytes - pos) {
      at = pos;
      return true;
    }
  }
  return false;
}

// On success the directory's offset plus size stays within the archive and cannot overflow. The
// unsigned subtractions in open() rely on this.
bool findDirectory(const Fields& f, Directory& dir, std::string& error) {
  uint64_t end = 0;
  if (!findEndRecord(f, end)) {
    error = "the data are not a zip archive";
    return false;
  }
  uint64_t disk = f.u16(end + 4);
  uint64_t directoryDisk = f.u16(end + 6);
  uint64_t countOnDisk = f.u16(end + 8);
  dir.count = f.u16(end + 10);
  dir.size = f.u32(end + 12);
  dir.offset = f.u32(end + 16);
  uint64_t directoryEnd = end;  // what the directory must end before
  // The zip64 locator, when there is one, sits directly before the end record. Its record then
  // replaces all the values read above, whether or not they carry a marker.
  if (end >= kZip64LocatorBytes && f.u32(end - kZip64LocatorBytes) == kZip64LocatorSignature) {
    const uint64_t locator = end - kZip64LocatorBytes;
    const uint64_t record = f.u64(locator + 8);
    // The offset is an arbitrary 64-bit value from the archive. has() must come first: it keeps
    // the addition after it from wrapping and the signature read inside the buffer.
    if (!f.has(record, kZip64EndBytes) || record + kZip64EndBytes > locator ||
        f.u32(record) != kZip64EndSignature) {
      error = "the zip archive's zip64 end record is damaged";
      return false;
    }
    disk = f.u32(record + 16);
    directoryDisk = f.u32(record + 20);
    countOnDisk = f.u64(record + 24);
    dir.count = f.u64(record + 32);
    dir.size = f.u64(record + 40);
    dir.offset = f.u64(record + 48);
    directoryEnd = record;
  }
  if (disk != 0 || directoryDisk != 0 || countOnDisk != dir.count) {
    error = "the zip archive spans several disks; split archives are not supported";
    return false;
  }
  // Compared by subtraction, so a huge size cannot wrap: offset 90 and size 20 before an end at
  // 100 is refused because 20 exceeds 10.
  if (dir.offset > directoryEnd || dir.size > directoryEnd - dir.offset) {
    error = "the zip archive's directory lies outside the archive";
    return false;
  }
  return true;
}

// Replaces the sizes, offset and disk that carry the zip64 marker with the
// values of the zip64 extra field (present in that order, only for the
// marked fields). False when the extra field lacks one of them.
bool readZip64Extra(const Fields& f, uint64_t extra, uint64_t extraLength, uint64_t& uncompressed,
                    uint64_t& compressed, uint64_t& localHeader, uint64_t& disk) {
  // The caller has already checked that the whole directory record, extra field included, lies
  // inside the directory, so the reads here are bounded by the extra length alone.
  uint64_t pos = extra;
  const uint64_t end = extra + extraLength;
  while (pos + 4 <= end) {
    const uint16_t id = f.u16(pos);
    const uint64_t length = f.u16(pos + 2);
    pos += 4;
    if (length > end - pos) return false;
    if (id != kZip64ExtraId) {
      pos += length;
      continue;
    }
    uint64_t field = pos;
    const uint64_t fieldEnd = pos + length;
    // An unmarked value consumes nothing. If only the compressed size is marked, the first 8 bytes
    // of the field are the compressed size, so the calls below must keep their order.
    auto take64 = [&](uint64_t& value) {
      if (value != kZip64Marker32) return true;
      if (fieldEnd - field < 8) return false;
      value = f.u64(field);
      field += 8;
      return true;
    };
    if (!take64(uncompressed) || !take64(compressed) || !take64(localHeader)) return false;
    if (disk == kZip64Marker16) {
      if (fieldEnd - field < 4) return false;
      disk = f.u32(field);
    }
    return true;
  }
  // No zip64 field was found. open() calls this only when some value carries a marker, so this
  // refuses the archive.
  return false;
}

template <typename Buffer>
bool checkCrc(const ZipEntry& entry, const Buffer& data, std::string& error) {
  // The starting value is 0, so an empty entry passes only when the directory gives checksum 0.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* bytes = reinterpret_cast<const Bytef*>(data.data());
  for (size_t done = 0; done < data.size();) {
    // zlib takes the length as uInt, which may be narrower than size_t, so a large buffer is fed
    // in pieces and the checksum carried along.
    const size_t chunk = std::min<size_t>(data.size() - done, std::numeric_limits<uInt>::max());
    crc = crc32(crc, bytes + done, static_cast<uInt>(chunk));
    done += chunk;
  }
  if (static_cast<uint32_t>(crc) == entry.crc) return true;
  error = "entry " + quoted(entry.name) + " is damaged (checksum mismatch)";
  return false;
}

}  // namespace

// A cheap test for content that may or may not be packed, as a robot's map may be. An archive
// without entries starts with its end record and gives false here; open() does not use this test.
bool ZipReader::looksLikeZip(const char* data, size_t size) {
  return size >= 4 && data[0] == 'P' && data[1] == 'K' && data[2] == 3 && data[3] == 4;
}

std::unique_ptr<ZipReader> ZipReader::open(std::vector<char> bytes, std::string& error,
                                           const ZipLimits& limits) {
  return open(std::make_shared<const std::vector<char>>(std::move(bytes)), error, limits);
}

std::unique_ptr<ZipReader> ZipReader::open(std::shared_ptr<const std::vector<char>> bytes,
                                           std::string& error, const ZipLimits& limits) {
  if (!bytes || bytes->empty()) {
    error = "the archive is empty";
    return nullptr;
  }
  const Fields f(bytes->data(), bytes->size());
  Directory dir;
  if (!findDirectory(f, dir, error)) return nullptr;
  if (dir.count > limits.maxEntries) {
    error = "the zip archive claims " + std::to_string(dir.count) + " entries, more than the " +
            std::to_string(limits.maxEntries) + " allowed";
    return nullptr;
  }
  // A record takes at least 46 bytes, so a directory of 460 bytes holds at most 10 entries.
  // Checking this before the reserve calls ties their memory to bytes really present.
  if (dir.count > dir.size / kCentralRecordBytes) {
    error = "the zip archive claims " + std::to_string(dir.count) + " entries, more than its directory holds";
    return nullptr;
  }

  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->dataEnd_ = dir.offset;
  reader->entries_.reserve(static_cast<size_t>(dir.count));
  reader->locations_.reserve(static_cast<size_t>(dir.count));
  std::unordered_map<uint64_t, size_t> byLocalHeader;  // local header offset -> entry
  const uint64_t directoryEnd = dir.offset + dir.size;
  const std::string damaged = "the zip archive's directory is damaged";
  uint64_t pos = dir.offset;
  for (uint64_t i = 0; i < dir.count; ++i) {
    // pos never passes directoryEnd, since it advances only by record lengths checked against what
    // is left, so this subtraction cannot wrap.
    if (directoryEnd - pos < kCentralRecordBytes || f.u32(pos) != kCentralSignature) {
      error = damaged;
      return nullptr;
    }
    const uint16_t flags = f.u16(pos + 8);
    const uint16_t method = f.u16(pos + 10);
    const uint64_t nameLength = f.u16(pos + 28);
    const uint64_t extraLength = f.u16(pos + 30);
    const uint64_t commentLength = f.u16(pos + 32);
    const uint64_t recordBytes = kCentralRecordBytes + nameLength + extraLength + commentLength;
    if (directoryEnd - pos < recordBytes) {
      error = damaged;
      return nullptr;
    }
    if (nameLength > limits.maxNameLength) {
      error = "the zip archive holds an entry name longer than " + std::to_string(limits.maxNameLength) +
              " characters";
      return nullptr;
    }
    ZipEntry entry;
    entry.name.assign(f.at(pos + kCentralRecordBytes), static_cast<size_t>(nameLength));
    entry.crc = f.u32(pos + 16);
    entry.compressedSize = f.u32(pos + 20);
    entry.uncompressedSize = f.u32(pos + 24);
    entry.encrypted = (flags & kFlagEncrypted) != 0;
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    uint64_t disk = f.u16(pos + 34);
    Location location;
    location.localHeader = f.u32(pos + 42);
    location.method = method;
    // One marked value is enough to need the extra field. The limits and the disk check below must
    // come after this, as they need the real values and not the markers.
    if ((entry.uncompressedSize == kZip64Marker32 || entry.compressedSize == kZip64Marker32 ||
         location.localHeader == kZip64Marker32 || disk == kZip64Marker16) &&
        !readZip64Extra(f, pos + kCentralRecordBytes + nameLength, extraLength, entry.uncompressedSize,
                        entry.compressedSize, location.localHeader, disk)) {
      error = "entry " + quoted(entry.name) + " lacks the zip64 sizes its directory record announces";
      return nullptr;
    }
    pos += recordBytes;

    if (disk != 0) {
      error = "the zip archive spans several disks; split archives are not supported";
      return nullptr;
    }
    if (entry.uncompressedSize > limits.maxEntryBytes) {
      error = "entry " + quoted(entry.name) + " claims " + std::to_string(entry.uncompressedSize) +
              " unpacked bytes, more than the " + std::to_string(limits.maxEntryBytes) +
              " allowed for one entry";
      return nullptr;
    }
    // The entry's own limit was checked just before, so with the default limits the sum stays far
    // below the 64-bit range before it is compared.
    reader->claimedTotal_ += entry.uncompressedSize;
    if (reader->claimedTotal_ > limits.maxTotalBytes) {
      error = "the zip archive claims more than " + std::to_string(limits.maxTotalBytes) +
              " unpacked bytes in all";
      return nullptr;
    }
    // Only the header's start is checked here. Whether the header and the data fit before the
    // directory is left to locate(), so such damage shows when the entry is read, not on opening.
    if (location.localHeader >= reader->dataEnd_) {
      error = "entry " + quoted(entry.name) + " has no data before the archive's directory";
      return nullptr;
    }
    // Records that share a local header would unpack one stream many times.
    auto shared = byLocalHeader.emplace(location.localHeader, reader->entries_.size());
    if (!shared.second) {
      error = "entries " + quoted(reader->entries_[shared.first->second].name) + " and " + quoted(entry.name) +
              " share one local header";
      return nullptr;
    }
    // A later entry of the same name is ignored, as by lookup in archive order.
    reader->index_.emplace(entry.name, reader->entries_.size());
    // The index has copied the name and taken the size before this push, so one position leads to
    // the same entry in entries_, locations_ and index_.
    reader->entries_.push_back(std::move(entry));
    reader->locations_.push_back(location);
  }
  // Sharing ownership keeps the buffer alive for as long as the reader, which the pointers given
  // out by packedData() depend on.
  reader->bytes_ = std::move(bytes);
  return reader;
}

ZipReader::~ZipReader() = default;

// True for directories and for encrypted or damaged entries too, so a following read() can still
// fail.
bool ZipReader::contains(const std::string& name) const { return index_.count(name) > 0; }

bool ZipReader::read(const std::string& name, std::vector<char>& out, std::string& error) const {
  return readInto(name, out, error);
}

bool ZipReader::read(const std::string& name, std::string& out, std::string& error) const {
  return readInto(name, out, error);
}

// The pointer leads into the reader's own buffer and is valid only while that buffer lives. On
// failure entry, data and method keep their former values.
bool ZipReader::packedData(const std::string& name, const ZipEntry*& entry, const char*& data, uint16_t& method,
                           std::string& error) const {
  const Location* location = nullptr;
  uint64_t offset = 0;
  if (!locate(name, entry, location, offset, error)) return false;
  data = bytes_->data() + offset;
  method = location->method;
  return true;
}

bool ZipReader::locate(const std::string& name, const ZipEntry*& found, const Location*& where, uint64_t& data,
                       std::string& error) const {
  // With duplicate names this finds the first entry, so a caller that walks entries() and reads by
  // name gets the first one's data for each duplicate.
  auto it = index_.find(name);
  if (it == index_.end()) {
    error = "no entry " + quoted(name) + " in the zip archive";
    return false;
  }
  const ZipEntry& entry = entries_[it->second];
  const Location& location = locations_[it->second];
  if (entry.encrypted) {
    error = "entry " + quoted(name) + " is password-protected; protected archives are not supported";
    return false;
  }
  if (location.method != kMethodStored && location.method != kMethodDeflated) {
    error = "entry " + quoted(name) + " uses compression method " + std::to_string(location.method) +
            "; only stored and deflated entries are supported";
    return false;
  }

  // The local header and the data it precedes lie before the directory.
  const Fields f(bytes_->data(), dataEnd_);
  const uint64_t header = location.localHeader;
  // The sizes in the local header are not consulted, because tools that stream their output may
  // leave them zero there; the directory's values count.
  if (!f.has(header, kLocalHeaderBytes) || f.u32(header) != kLocalSignature || f.u16(header + 8) != location.method) {
    error = "entry " + quoted(name) + " is damaged (its local header is missing or differs from the directory)";
    return false;
  }
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the directory's. A header at 100 with a 5-byte name and 28 extra bytes puts the
  // data at 163.
  data = header + kLocalHeaderBytes + f.u16(header + 26) + f.u16(header + 28);
  if (!f.has(data, entry.compressedSize)) {
    error = "entry " + quoted(name) + " is damaged (its data run past the archive's data)";
    return false;
  }
  found = &entry;
  where = &location;
  return true;
}

template <typename Buffer>
bool ZipReader::readInto(const std::string& name, Buffer& out, std::string& error) const {
  const ZipEntry* found = nullptr;
  const Location* where = nullptr;
  uint64_t data = 0;
  if (!locate(name, found, where, data, error)) return false;
  const ZipEntry& entry = *found;
  const Location& location = *where;
  const Fields f(bytes_->data(), dataEnd_);

  // Filled apart from `out` and swapped in only after the size and checksum checks, so a failed
  // read leaves the caller's buffer as it was.
  Buffer result;
  if (location.method == kMethodStored) {
    if (entry.compressedSize != entry.uncompressedSize) {
      error = "entry " + quoted(name) + " is damaged (stored with " + std::to_string(entry.compressedSize) +
              " bytes but claiming " + std::to_string(entry.uncompressedSize) + ")";
      return false;
    }
    result.assign(f.at(data), f.at(data) + entry.compressedSize);
  } else if (!inflateInto(entry, f.at(data), result, error)) {
    return false;
  }
  if (!checkCrc(entry, result, error)) return false;
  out.swap(result);
  return true;
}

// Unpacks a deflated entry. The buffer grows with the output, and the
// output stops one byte past the claimed size: a stream that runs on is
// refused after at most that many bytes, whatever it would unpack to.
template <typename Buffer>
bool ZipReader::inflateInto(const ZipEntry& entry, const char* data, Buffer& out, std::string& error) const {
  const std::string& name = entry.name;
  const uint64_t claim = entry.uncompressedSize;
  // Returns with the buffer empty; readInto() still compares the checksum.
  if (entry.compressedSize == 0) {  // an empty entry some tools mark deflated
    if (claim == 0) return true;
    error = "entry " + quoted(name) + " is shorter than the " + std::to_string(claim) + " bytes it claims";
    return false;
  }
  z_stream z{};
  // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
    error = "entry " + quoted(name) + " cannot be unpacked (zlib cannot start)";
    return false;
  }
  uint64_t inputLeft = entry.compressedSize;
  const char* input = data;
  uint64_t produced = 0;
  // The spare byte tells a stream that runs on from one that ends at its claim. It also gives a
  // claim of 0 some room, so the loop runs and can reach the stream's end.
  const uint64_t outputLimit = claim + 1;
  int rc = Z_OK;
  while (rc != Z_STREAM_END && produced < outputLimit) {
    if (z.avail_in == 0 && inputLeft > 0) {
      const uint64_t chunk = std::min(inputLeft, kInflateInputBytes);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
      z.avail_in = static_cast<uInt>(chunk);
      input += chunk;
      inputLeft -= chunk;
    }
    // At least 1, as the loop condition holds. A claim of 300000 gives steps of 262144 and then
    // 37857 bytes, if each step is filled.
    const uint64_t step = std::min(kInflateStepBytes, outputLimit - produced);
    out.resize(static_cast<size_t>(produced + step));
    // Set anew each round because resize() may move the buffer.
    z.next_out = reinterpret_cast<Bytef*>(&out[static_cast<size_t>(produced)]);
    z.avail_out = static_cast<uInt>(step);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += step - z.avail_out;
    // Z_BUF_ERROR only means that no progress was possible. With input left the next round refills
    // it; without any, the loop would repeat forever.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && inputLeft == 0) break;  // data end mid-stream
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
  }
  // Copied before inflateEnd() tears the stream down.
  const std::string zlibMessage = z.msg ? z.msg : "";
  inflateEnd(&z);
  out.resize(static_cast<size_t>(produced));
  // Tested before rc: a stream stopped at the limit has usually not reached its end and would
  // otherwise be reported as cut short.
  if (produced > claim) {
    error = "entry " + quoted(name) + " is damaged (it unpacks to more than the " + std::to_string(claim) +
            " bytes it claims)";
    return false;
  }
  if (rc != Z_STREAM_END) {
    error = "entry " + quoted(name) + " is damaged (" +
            (zlibMessage.empty() ? std::string("its data end before its deflate stream does") : zlibMessage) + ")";
    return false;
  }
  // The stream ended properly but too early, for example after 8 bytes of a claimed 10.
  if (produced < claim) {
    error = "entry " + quoted(name) + " is shorter than the " + std::to_string(claim) + " bytes it claims";
    return false;
  }
  return true;
}

}  // namespace scene
}  // namespace qlm
