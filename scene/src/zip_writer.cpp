// Zip archive writing on zlib: local headers with data, then the central
// directory and its end record, all little-endian as the zip format wants.
#include "scene/zip_writer.h"

#include <zlib.h>

#include <limits>

#include "zip_format.h"

namespace qlm {
namespace scene {

namespace {

using namespace zipformat;

constexpr uint16_t kVersion = 20;              // 2.0: deflate
// The high byte 3 marks the host as unix, so readers take the top 16 bits of the external
// attributes as a file mode. The value is 3 * 256 + 20 = 788.
constexpr uint16_t kVersionMadeBy = (3 << 8) | kVersion;  // unix, 2.0
constexpr uint16_t kDosTime = 0;                // 00:00:00
// Year since 1980, month and day share 16 bits, which gives 33 here. With the time and date fixed,
// an archive's bytes do not depend on when it was written.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint32_t kFileAttributes = 0100644u << 16;   // regular file, rw-r--r--
// One below 0xffffffff, because a 32-bit size or offset field holding all ones tells readers to
// look for a zip64 record.
constexpr uint64_t kMaxSize = std::numeric_limits<uint32_t>::max() - 1;
constexpr size_t kMaxEntries = 65534;

void put16(std::vector<char>& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

void put32(std::vector<char>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xffff));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// Packs `in` into one complete raw deflate stream. On false, `out` holds nothing usable.
bool deflateRaw(const std::string& in, std::string& out) {
  z_stream z{};
  // Negative window bits leave out the zlib header and trailer. Zip entries hold bare deflate data
  // and carry their checksum in the headers.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  // The bound is large enough for the single deflate call below to finish, so no output loop is
  // needed. It depends on the stream's settings and so comes after the init.
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

// Writes the run of fields that local headers and directory records have in common, in the order
// the format fixes. The caller puts the signature before it and the name after it.
void ZipWriter::putSharedFields(std::vector<char>& out, const Entry& e) {
  put16(out, kVersion);
  put16(out, kFlagUtf8Names);
  put16(out, e.method);
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, e.crc);
  put32(out, e.compressedSize);
  put32(out, e.uncompressedSize);
  put16(out, static_cast<uint16_t>(e.name.size()));
  put16(out, 0);  // extra field length
}

// Every check and the compression come before the first write to body_, so a refused entry leaves
// the archive as it was.
bool ZipWriter::add(const std::string& name, const std::string& data, std::string& error,
                    Method method) {
  if (name.empty() || name.size() > 0xffff) {
    error = "an entry name must have 1 to 65535 characters";
    return false;
  }
  if (names_.count(name)) {
    error = "entry '" + name + "' is already in the archive";
    return false;
  }
  if (data.size() > kMaxSize || entries_.size() >= kMaxEntries || body_.size() > kMaxSize) {
    error = "entry '" + name + "' does not fit an archive without zip64";
    return false;
  }
  std::string packed;
  if (method == Method::Deflated) {
    if (!deflateRaw(data, packed)) {
      error = "entry '" + name + "' cannot be compressed";
      return false;
    }
  }
  const std::string& stored = method == Method::Deflated ? packed : data;
  if (body_.size() + stored.size() + kLocalHeaderBytes + name.size() > kMaxSize) {
    error = "entry '" + name + "' does not fit an archive without zip64";
    return false;
  }

  Entry e;
  e.name = name;
  e.method = method == Method::Deflated ? kMethodDeflated : kMethodStored;
  // The checksum covers the unpacked data for both methods, since readers compare it after
  // unpacking.
  e.crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  e.compressedSize = static_cast<uint32_t>(stored.size());
  e.uncompressedSize = static_cast<uint32_t>(data.size());
  // Taken before the header is appended, so it points at this entry's local signature.
  e.offset = static_cast<uint32_t>(body_.size());

  put32(body_, kLocalSignature);
  putSharedFields(body_, e);
  body_.insert(body_.end(), name.begin(), name.end());
  body_.insert(body_.end(), stored.begin(), stored.end());

  entries_.push_back(std::move(e));
  names_.insert(name);
  return true;
}

// Builds on a copy of body_, so more entries can be added afterwards and archive() called again.
std::vector<char> ZipWriter::archive() const {
  std::vector<char> out(body_);
  uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  for (const Entry& e : entries_) {
    put32(out, kCentralSignature);
    put16(out, kVersionMadeBy);
    putSharedFields(out, e);
    put16(out, 0);  // comment length
    put16(out, 0);  // disk number
    put16(out, 0);  // internal attributes
    put32(out, kFileAttributes);
    put32(out, e.offset);
    out.insert(out.end(), e.name.begin(), e.name.end());
  }
  uint32_t directorySize = static_cast<uint32_t>(out.size()) - directoryOffset;
  put32(out, kEndSignature);
  put16(out, 0);  // this disk
  put16(out, 0);  // disk with the directory
  // The count is written twice, for this disk and for the whole archive, which are the same with
  // one disk.
  put16(out, static_cast<uint16_t>(entries_.size()));
  put16(out, static_cast<uint16_t>(entries_.size()));
  put32(out, directorySize);
  put32(out, directoryOffset);
  put16(out, 0);  // comment length
  return out;
}

}  // namespace scene
}  // namespace qlm
