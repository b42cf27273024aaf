// In-memory zip reading on minizip: the archive handle reads through a small
// set of I/O callbacks over the byte buffer instead of a file.
#include "scene/zip_reader.h"

#include <unzip.h>

#include <algorithm>
#include <cstring>

namespace qlm {
namespace scene {

// The memory "file" minizip reads from.
struct ZipReader::Stream {
  const char* data = nullptr;
  uint64_t size = 0;
  uint64_t pos = 0;
};

namespace {

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr unsigned long kFlagEncrypted = 1;
constexpr size_t kReadChunk = 64 * 1024;

// minizip I/O callbacks; the "file name" handed to unzOpen2_64 is the Stream.
voidpf ZCALLBACK memOpen(voidpf, const void* name, int) { return const_cast<void*>(name); }

uLong ZCALLBACK memRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* s = static_cast<ZipReader::Stream*>(stream);
  uint64_t left = s->pos < s->size ? s->size - s->pos : 0;
  uLong n = static_cast<uLong>(std::min<uint64_t>(left, size));
  if (n > 0) {
    std::memcpy(buf, s->data + s->pos, n);
    s->pos += n;
  }
  return n;
}

uLong ZCALLBACK memWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK memTell(voidpf, voidpf stream) {
  return static_cast<ZipReader::Stream*>(stream)->pos;
}

long ZCALLBACK memSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<ZipReader::Stream*>(stream);
  uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: base = s->size; break;
    default: return -1;
  }
  if (offset > s->size || base > s->size - offset) return -1;
  s->pos = base + offset;
  return 0;
}

int ZCALLBACK memClose(voidpf, voidpf) { return 0; }
int ZCALLBACK memError(voidpf, voidpf) { return 0; }

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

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
  std::unique_ptr<ZipReader> reader(new ZipReader());
  reader->bytes_ = std::move(bytes);
  reader->stream_.reset(new Stream());
  reader->stream_->data = reader->bytes_->data();
  reader->stream_->size = reader->bytes_->size();

  zlib_filefunc64_def io{};
  io.zopen64_file = memOpen;
  io.zread_file = memRead;
  io.zwrite_file = memWrite;
  io.ztell64_file = memTell;
  io.zseek64_file = memSeek;
  io.zclose_file = memClose;
  io.zerror_file = memError;
  io.opaque = nullptr;
  reader->handle_ = unzOpen2_64(reader->stream_.get(), &io);
  if (!reader->handle_) {
    error = "the data are not a zip archive";
    return nullptr;
  }

  unz_global_info64 global{};
  if (unzGetGlobalInfo64(reader->handle_, &global) != UNZ_OK) {
    error = "the zip archive's directory cannot be read";
    return nullptr;
  }
  if (global.number_entry > limits.maxEntries) {
    error = "the zip archive claims " + std::to_string(global.number_entry) +
            " entries, more than the " + std::to_string(limits.maxEntries) + " allowed";
    return nullptr;
  }

  std::vector<char> nameBuffer(limits.maxNameLength + 1);
  int rc = unzGoToFirstFile(reader->handle_);
  while (rc == UNZ_OK) {
    if (reader->entries_.size() >= limits.maxEntries) {
      error = "the zip archive holds more than " + std::to_string(limits.maxEntries) + " entries";
      return nullptr;
    }
    unz_file_info64 info{};
    if (unzGetCurrentFileInfo64(reader->handle_, &info, nameBuffer.data(),
                                static_cast<uLong>(nameBuffer.size()), nullptr, 0, nullptr,
                                0) != UNZ_OK) {
      error = "the zip archive's directory is damaged";
      return nullptr;
    }
    if (info.size_filename > limits.maxNameLength) {
      error = "the zip archive holds an entry name longer than " +
              std::to_string(limits.maxNameLength) + " characters";
      return nullptr;
    }
    ZipEntry entry;
    entry.name.assign(nameBuffer.data(), info.size_filename);
    entry.compressedSize = info.compressed_size;
    entry.uncompressedSize = info.uncompressed_size;
    entry.crc = static_cast<uint32_t>(info.crc);
    entry.encrypted = (info.flag & kFlagEncrypted) != 0;
    entry.directory = !entry.name.empty() && entry.name.back() == '/';
    if (entry.uncompressedSize > limits.maxEntryBytes) {
      error = "entry " + quoted(entry.name) + " claims " + std::to_string(entry.uncompressedSize) +
              " unpacked bytes, more than the " + std::to_string(limits.maxEntryBytes) +
              " allowed for one entry";
      return nullptr;
    }
    reader->claimedTotal_ += entry.uncompressedSize;
    if (reader->claimedTotal_ > limits.maxTotalBytes) {
      error = "the zip archive claims more than " + std::to_string(limits.maxTotalBytes) +
              " unpacked bytes in all";
      return nullptr;
    }
    unz64_file_pos pos{};
    if (unzGetFilePos64(reader->handle_, &pos) != UNZ_OK) {
      error = "the zip archive's directory is damaged";
      return nullptr;
    }
    // A later entry of the same name is ignored, as by lookup in archive order.
    reader->index_.emplace(entry.name, reader->entries_.size());
    reader->positions_.emplace_back(pos.pos_in_zip_directory, pos.num_of_file);
    reader->entries_.push_back(std::move(entry));
    rc = unzGoToNextFile(reader->handle_);
  }
  if (rc != UNZ_END_OF_LIST_OF_FILE) {
    error = "the zip archive's directory is damaged";
    return nullptr;
  }
  return reader;
}

ZipReader::~ZipReader() {
  if (handle_) unzClose(handle_);
}

bool ZipReader::contains(const std::string& name) const { return index_.count(name) > 0; }

bool ZipReader::read(const std::string& name, std::vector<char>& out, std::string& error) const {
  return readInto(name, out, error);
}

bool ZipReader::read(const std::string& name, std::string& out, std::string& error) const {
  return readInto(name, out, error);
}

template <typename Buffer>
bool ZipReader::readInto(const std::string& name, Buffer& out, std::string& error) const {
  auto it = index_.find(name);
  if (it == index_.end()) {
    error = "no entry " + quoted(name) + " in the zip archive";
    return false;
  }
  const ZipEntry& entry = entries_[it->second];
  if (entry.encrypted) {
    error = "entry " + quoted(name) + " is password-protected; protected archives are not supported";
    return false;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  unz64_file_pos pos{};
  pos.pos_in_zip_directory = positions_[it->second].first;
  pos.num_of_file = positions_[it->second].second;
  if (unzGoToFilePos64(handle_, &pos) != UNZ_OK) {
    error = "entry " + quoted(name) + " cannot be found in the archive's directory";
    return false;
  }
  int method = 0;
  int level = 0;
  if (unzOpenCurrentFile2(handle_, &method, &level, 1) != UNZ_OK) {
    error = "entry " + quoted(name) + " cannot be opened";
    return false;
  }
  unzCloseCurrentFile(handle_);
  if (method != kMethodStored && method != kMethodDeflated) {
    error = "entry " + quoted(name) + " uses compression method " + std::to_string(method) +
            "; only stored and deflated entries are supported";
    return false;
  }
  // Never unpack more than the entry claims (the claim passed the limits).
  Buffer data;
  data.resize(static_cast<size_t>(entry.uncompressedSize));
  if (unzOpenCurrentFile(handle_) != UNZ_OK) {
    error = "entry " + quoted(name) + " cannot be opened";
    return false;
  }
  uint64_t done = 0;
  bool ok = true;
  while (done < entry.uncompressedSize) {
    unsigned chunk = static_cast<unsigned>(std::min<uint64_t>(kReadChunk, entry.uncompressedSize - done));
    int n = unzReadCurrentFile(handle_, &data[static_cast<size_t>(done)], chunk);
    if (n < 0) {
      error = "entry " + quoted(name) + " is damaged (zip error " + std::to_string(n) + ")";
      ok = false;
      break;
    }
    if (n == 0) {
      error = "entry " + quoted(name) + " is shorter than the " +
              std::to_string(entry.uncompressedSize) + " bytes it claims";
      ok = false;
      break;
    }
    done += static_cast<uint64_t>(n);
  }
  int closeRc = unzCloseCurrentFile(handle_);
  if (!ok) return false;
  if (closeRc == UNZ_CRCERROR) {
    error = "entry " + quoted(name) + " is damaged (checksum mismatch)";
    return false;
  }
  if (closeRc != UNZ_OK) {
    error = "entry " + quoted(name) + " is damaged (zip error " + std::to_string(closeRc) + ")";
    return false;
  }
  out.swap(data);
  return true;
}

}  // namespace scene
}  // namespace qlm
