// MemoryZip over the scene library's ZipReader.
#include "zip/memory_zip.h"

#include <stdexcept>

#include "scene/zip_reader.h"
#include "utils/logger/logger.h"

namespace {

// Entries are served from a shared ZipReader, which the constructors either open from bytes or
// take over already opened. Both extract() overloads go through extractInto(), which finds the
// entry, refuses a protected one and only then reads. Opening failures and protected entries
// throw, while unknown names and failed reads return false.
const char* const kLoadError = "Error loading zip in memory!";

std::string openErrorText(int32_t code, const std::string& name) {
  return "Error " + std::to_string(code) + " opening internal file '" + name + "' in zip";
}

}  // namespace

MemoryZip::MemoryZip(const std::vector<char>& bytes, const std::string& password)
    : MemoryZip(std::make_shared<const std::vector<char>>(bytes), password) {}

MemoryZip::MemoryZip(std::shared_ptr<const std::vector<char>> bytes, const std::string& password)
    : password_(password) {
  if (!bytes || bytes->empty()) throw std::runtime_error(kLoadError);
  std::string error;
  // The shared pointer is moved on, so bytes is null from here and must not be used again.
  reader_ = qlm::scene::ZipReader::open(std::move(bytes), error);
  if (!reader_) throw std::runtime_error(kLoadError);
  open_ = true;
}

MemoryZip::MemoryZip(std::shared_ptr<const qlm::scene::ZipReader> reader) : reader_(std::move(reader)) {
  if (!reader_) throw std::runtime_error(kLoadError);
  open_ = true;
}

MemoryZip::~MemoryZip() = default;

bool MemoryZip::extract(const std::string& name, std::vector<char>& out) { return extractInto(name, out); }

bool MemoryZip::extract(const std::string& name, std::string& out) { return extractInto(name, out); }

template <typename Buffer>
bool MemoryZip::extractInto(const std::string& name, Buffer& out) {
  if (!open_ || name.empty()) return false;
  const qlm::scene::ZipEntry* entry = nullptr;
  for (const auto& e : reader_->entries()) {
    if (e.name == name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return false;
  // Tested before read(), so a protected entry throws instead of giving the false of a damaged
  // one.
  if (entry->encrypted) throw std::runtime_error(openErrorText(PROTECTED_ENTRY_CODE, name));
  // Filled apart from out, so that a failed read cannot leave part of an entry behind the caller's
  // earlier content.
  Buffer content;
  std::string error;
  if (!reader_->read(name, content, error)) {
    QLM_LOG(debug, "MemoryZip", name, error);
    return false;
  }
  out.reserve(out.size() + content.size());
  out.insert(out.end(), content.begin(), content.end());
  return true;
}
