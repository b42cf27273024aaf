// Zip archives for tests of the in-memory readers: built with the scene
// library's ZipWriter, then, where a test needs it, an entry marked
// password-protected or its data damaged in place.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "scene/zip_writer.h"

namespace zip_test {

// Offsets in the zip records that the edits touch.
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr size_t kCentralFlag = 8, kCentralNameLength = 28, kCentralOffset = 42, kCentralHeader = 46;
constexpr size_t kLocalFlag = 6, kLocalNameLength = 26, kLocalExtraLength = 28, kLocalHeader = 30;

inline uint32_t get32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint16_t get16(const std::vector<char>& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
inline void put16(std::vector<char>& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}

// An archive of (name, content) entries in the given order.
inline std::vector<char> archiveOf(const std::vector<std::pair<std::string, std::string>>& entries,
                                   qlm::scene::ZipWriter::Method method = qlm::scene::ZipWriter::Method::Deflated) {
  qlm::scene::ZipWriter writer;
  std::string error;
  for (const auto& e : entries) writer.add(e.first, e.second, error, method);
  return writer.archive();
}

// Calls `edit` with the offsets of the central and the local header of the
// entry `name`.
inline void editEntry(std::vector<char>& archive, const std::string& name,
                      const std::function<void(size_t central, size_t local)>& edit) {
  size_t at = 0;
  while (at + 4 <= archive.size() && get32(archive, at) != kCentralSignature) ++at;
  while (at + kCentralHeader <= archive.size() && get32(archive, at) == kCentralSignature) {
    const uint16_t length = get16(archive, at + kCentralNameLength);
    if (length == name.size() && std::memcmp(&archive[at + kCentralHeader], name.data(), length) == 0) {
      edit(at, get32(archive, at + kCentralOffset));
    }
    at += kCentralHeader + length;
  }
}

// Marks the entry as password-protected (the data stay as they are).
inline void protectEntry(std::vector<char>& archive, const std::string& name) {
  editEntry(archive, name, [&](size_t central, size_t local) {
    put16(archive, central + kCentralFlag, get16(archive, central + kCentralFlag) | 1);
    put16(archive, local + kLocalFlag, get16(archive, local + kLocalFlag) | 1);
  });
}

// Flips one byte of the entry's data (at `offset` into them).
inline void damageEntry(std::vector<char>& archive, const std::string& name, size_t offset) {
  editEntry(archive, name, [&](size_t, size_t local) {
    const size_t data = local + kLocalHeader + get16(archive, local + kLocalNameLength) +
                        get16(archive, local + kLocalExtraLength);
    archive[data + offset] ^= 0x5a;
  });
}

}  // namespace zip_test
