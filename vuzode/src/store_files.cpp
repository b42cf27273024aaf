// File helpers shared by the stores (see store_files.h).
#include "store_files.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <boost/thread/locks.hpp>

#include "utils/error_codes.h"
#include "utils/filesystem.h"

namespace qlm {
namespace chasis {
namespace storefiles {

namespace fs = qlm::utils::filesystem;

namespace {
// Notice raised when a store file cannot be written.
const uint16_t kNoticeFileWrite = 57000;
}  // namespace

// Slashes are trimmed on both sides of the joint: "/data//" and "/resources/models" give
// "/data/resources/models".
std::string userDataPath(const std::string& relative) {
  std::string dir = fs::FileSystem::instance()->qlmUserDataDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t start = 0;
  while (start < relative.size() && relative[start] == '/') ++start;
  return dir + "/" + relative.substr(start);
}

std::string parentFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare "c.json" gives ".", and "/c.json" gives "/", so the result is never empty for these.
  if (slash == std::string::npos) return std::string(".");
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

std::string relativeName(const std::string& path, const std::string& folder) {
  // Works on the text alone, without reading the disk or resolving links, so folder must be
  // spelled as it is in path.
  return std::filesystem::path(path).lexically_relative(folder).generic_string();
}

bool isTemporaryFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t tmp = name.rfind(".tmp");
  // The ten characters are ".tmp" plus six more: in ".a.json.tmpAb12Cd" the length is 17 and
  // ".tmp" starts at 7. The leading dot is required too, so "a.tmp123456" is still listed.
  return name.size() > 1 && name[0] == '.' && tmp != std::string::npos && name.size() - tmp == 10;
}

std::vector<std::string> storedNames(const std::string& folder) {
  std::vector<std::string> files;
  fs::filesInDirectory(files, folder, "", true);
  std::vector<std::string> names;
  for (const std::string& file : files) {
    if (!isTemporaryFile(file)) names.push_back(relativeName(file, folder));
  }
  return names;
}

std::string backupStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, so threads do not share a static buffer. Months
  // count from 0, hence the + 1 below: January prints as 01.
  localtime_r(&now, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool readStoreFile(const std::string& path, std::string& text, std::string& failure) {
  if (!fs::pathExists(path)) {
    failure = path + " not exist.";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    failure = "Can't open " + path;
    return false;
  }
  try {
    // Only badbit throws; a read that stops early is caught by the gcount test instead.
    in.exceptions(std::ios::badbit);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) throw std::runtime_error("cannot tell the file size");
    // The size is checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uintmax_t>(size) > kMaxStoreFileBytes) {
      throw std::runtime_error("file of " + std::to_string(size) + " bytes is larger than " +
                               std::to_string(kMaxStoreFileBytes));
    }
    in.seekg(0, std::ios::beg);
    std::string content(static_cast<size_t>(size), '\0');
    in.read(&content[0], size);
    if (in.gcount() != size) throw std::runtime_error("short read");
    // Swapped in only after a full read, so text keeps its old value on every failure. An empty
    // file succeeds with an empty text.
    text.swap(content);
    return true;
  } catch (const std::exception& e) {
    failure = "Read " + path + " error: " + e.what();
  }
  return false;
}

bool readStoreFile(boost::shared_mutex& files, const std::string& path, std::string& text, std::string& failure) {
  // Held for the whole read: readers may overlap, but a writer using the same mutex waits.
  boost::shared_lock<boost::shared_mutex> guard(files);
  return readStoreFile(path, text, failure);
}

bool writeStoreFile(const std::string& path, const std::string& text, std::string& reason) {
  if (fs::writeFileAtomic(path, text, reason)) return true;
  // The notice is raised here so that both overloads report a failed write alike.
  ErrorCodes::Instance()->setNotice(kNoticeFileWrite, "");
  return false;
}

bool writeStoreFile(boost::shared_mutex& files, const std::string& path, const std::string& text, bool& existed,
                    std::string& reason) {
  boost::unique_lock<boost::shared_mutex> guard(files);
  // Tested under the same lock as the write, so no other writer holding this mutex can create the
  // file in between.
  existed = fs::pathExists(path);
  return writeStoreFile(path, text, reason);
}

// Pruning comes before the copy, so the new backup is not counted and the folder may exceed the
// limit until the next call. Exceptions of any type end as text in failure and do not reach the
// caller.
bool backupAndPrune(const BackupPlan& plan, std::string& failure) {
  try {
    if (!fs::checkAndInitDir(plan.folder)) return true;
    for (int i = 0; i < 255; ++i) {
      std::uintmax_t size = 0;
      std::error_code ec;
      // The folder is measured again after each deletion. Pruning stops once the size is at or
      // below the limit, or when measuring or deleting fails, and the backup is still attempted.
      if (!fs::directorySize(plan.folder, size, ec) || size <= plan.sizeLimit) break;
      if (!fs::deleteOldestWriteFileInDirectory(plan.folder, plan.extension, ec)) break;
    }
    fs::copyFile(plan.target, plan.folder + "/" + backupStamp() + plan.suffix, true);
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown exception";
  }
  return false;
}

}  // namespace storefiles
}  // namespace chasis
}  // namespace qlm
