// MemoryZip: one zip archive held in memory, read entry by entry without
// touching the disk. The archive is checked and bounded by the scene
// library's ZipReader when it is opened; MemoryZip adds the look-up by exact
// name, the extraction into a caller's buffer and the error reports its
// users rely on:
//  - construction throws std::runtime_error "Error loading zip in memory!"
//    when the bytes are empty or not a zip archive the reader accepts (so a
//    JSON map file tells itself apart from a zipped one);
//  - extract() returns false for a name that is not an entry, and throws
//    "Error <code> opening internal file '<name>' in zip" for an entry that
//    cannot be opened (a password-protected one: protected entries are not
//    supported, whatever the password);
//  - an entry whose data are damaged (also a checksum mismatch) gives false
//    and leaves the buffer as it was.
// One object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qlm {
namespace scene {
class ZipReader;
}
}  // namespace qlm

class MemoryZip {
 public:
  // Opens the archive in `bytes` (copied: the caller's buffer may change or
  // go away afterwards).
  MemoryZip(const std::vector<char>& bytes, const std::string& password);
  // The same without a copy, for an archive already shared (the scene's).
  MemoryZip(std::shared_ptr<const std::vector<char>> bytes, const std::string& password);
  // Over an archive already opened and checked (the scene store's reader),
  // without copying or opening it again. Throws as above for a null reader.
  explicit MemoryZip(std::shared_ptr<const qlm::scene::ZipReader> reader);
  ~MemoryZip();
  MemoryZip(const MemoryZip&) = delete;
  MemoryZip& operator=(const MemoryZip&) = delete;

  // Appends the unpacked content of entry `name` (exact, case-sensitive,
  // "/"-separated path) to `out`; true after a complete read.
  bool extract(const std::string& name, std::vector<char>& out);
  bool extract(const std::string& name, std::string& out);

  // Error code in the open-failure text of a password-protected entry (the
  // parameter error of the zip library).
  static constexpr int32_t PROTECTED_ENTRY_CODE = -102;

 private:
  template <typename Buffer>
  bool extractInto(const std::string& name, Buffer& out);

  std::string password_;  // kept for the archive's users; protected entries are refused
  bool open_ = false;
  std::shared_ptr<const qlm::scene::ZipReader> reader_;
};
