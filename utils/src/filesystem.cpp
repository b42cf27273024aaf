// User-data directory and file operations on std::filesystem.
#include "utils/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace qlm {
namespace utils {
namespace filesystem {

namespace {
// Finds the user-data directory and provides path building, listing, copying, pruning and
// whole-file reading and writing. The functions that list, measure, prune or copy a folder share
// collectFiles, which gathers the paths before anything is changed. The directory is the only
// shared state; FileSystem guards it with a lock and keeps a trailing slash on it, so callers can
// append a name directly. Failures come back as false, mostly with an error code or text, but the
// copyFile overload without an error code throws.
std::string withSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Lets callers write "log" or ".log"; just one leading dot is removed.
std::string bareExtension(const std::string& extension) {
  return (!extension.empty() && extension[0] == '.') ? extension.substr(1) : extension;
}

// True when the file name ends in "." + extension ("" matches every file).
bool hasExtension(const fs::path& path, const std::string& extension) {
  const std::string ext = bareExtension(extension);
  if (ext.empty()) return true;
  // extension() gives only the last suffix, with its dot: "a.tar.gz" yields ".gz", so "gz" matches
  // and "tar.gz" does not. The comparison is case-sensitive.
  const std::string actual = path.extension().string();
  return actual.size() == ext.size() + 1 && actual.compare(1, std::string::npos, ext) == 0;
}

// Regular files below dir (one level or all), as paths that begin with dir.
bool collectFiles(const fs::path& dir, const std::string& extension, bool recursive, std::vector<fs::path>& out,
                  std::error_code& ec) {
  ec.clear();
  std::error_code statusEc;
  const fs::file_status status = fs::status(dir, statusEc);
  if (!fs::exists(status)) {
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return false;
  }
  if (!fs::is_directory(status)) {
    ec = std::make_error_code(std::errc::not_a_directory);
    return false;
  }
  auto take = [&](const fs::directory_entry& entry) {
    std::error_code typeEc;
    // An entry whose type cannot be read, such as a file removed meanwhile, is skipped instead of
    // failing the walk. Links to regular files are taken as well.
    if (entry.is_regular_file(typeEc) && hasExtension(entry.path(), extension)) out.push_back(entry.path());
  };
  if (recursive) {
    // Links to directories are not followed by default, so a link cycle cannot trap the walk.
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) take(*it);
  } else {
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) take(*it);
  }
  // On a failed walk, out may already hold the entries found so far, unsorted.
  if (ec) return false;
  // Directory order is unspecified; sorting gives callers the same order each time.
  std::sort(out.begin(), out.end());
  return true;
}
}  // namespace

FileSystem::FileSystem() : dir_(defaultUserDataDir()) {}

// Never deleted, so threads still running during process exit can use it.
FileSystem* FileSystem::instance() {
  static FileSystem* fileSystem = new FileSystem();
  return fileSystem;
}

// Tries XDG_DATA_HOME, then HOME, then a folder under /tmp. A value that does not start with "/"
// is ignored, so no result depends on the working directory.
std::string FileSystem::defaultUserDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return withSlash(xdg) + "quelmar/";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return withSlash(home) + ".local/share/quelmar/";
  return "/tmp/quelmar/";
}

std::string FileSystem::qlmUserDataDir() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dir_;
}

// An empty dir returns to the default, reading the environment afresh. The directory is neither
// created here nor are existing files moved.
void FileSystem::setUserDataDir(const std::string& dir) {
  std::lock_guard<std::mutex> guard(lock_);
  dir_ = dir.empty() ? defaultUserDataDir() : withSlash(dir);
}

bool pathExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

bool checkAndInitDir(const std::string& dir) {
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories also returns false when the directory already exists, so success is judged
  // by what is there afterwards.
  return fs::is_directory(dir, ec);
}

bool deleteFile(const std::string& path) {
  std::error_code ec;
  // fs::remove would also delete an empty directory, hence this check. A missing file gives false
  // too.
  if (path.empty() || fs::is_directory(path, ec)) return false;
  return fs::remove(path, ec) && !ec;
}

// "/a", "b" and ".txt" give "/a/b.txt"; an empty dir leaves the path relative.
std::string constructPath(const std::string& dir, const std::string& name, const std::string& extension) {
  std::string path = dir.empty() ? std::string() : withSlash(dir);
  path += name;
  const std::string ext = bareExtension(extension);
  if (!ext.empty()) path += "." + ext;
  return path;
}

// Throws on failure, which includes an existing target when overwrite is false.
void copyFile(const std::string& from, const std::string& to, bool overwrite) {
  fs::copy_file(from, to, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none);
}

bool copyFile(const std::string& source, const std::string& target, bool overwrite, std::error_code& ec) {
  ec.clear();
  fs::copy_file(source, target, overwrite ? fs::copy_options::overwrite_existing : fs::copy_options::none, ec);
  return !ec;
}

// Copies regular files only, so empty directories do not appear in the target. A failure stops the
// copy and leaves what was already written.
bool copyDirectorysWithFiles(const std::string& source, const std::string& target, bool overwrite,
                             std::error_code& ec) {
  std::vector<fs::path> files;
  // The list is complete before the first write, so a target inside the source does not feed on
  // its own copies.
  if (!collectFiles(source, "", true, files, ec)) return false;
  fs::create_directories(target, ec);
  if (ec) return false;
  const fs::path root(source);
  for (const auto& file : files) {
    // With source "src", "src/a/b.txt" becomes "a/b.txt" and lands in the same place below target.
    const fs::path relative = file.lexically_relative(root);
    const fs::path destination = fs::path(target) / relative;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return false;
    std::error_code existsEc;
    if (!overwrite && fs::exists(destination, existsEc)) continue;
    // Overwriting is right in both modes, because files to be kept were skipped just above.
    fs::copy_file(file, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
  }
  return true;
}

// size is written only on success.
bool directorySize(const std::string& dir, std::uintmax_t& size, std::error_code& ec) {
  std::vector<fs::path> files;
  if (!collectFiles(dir, "", true, files, ec)) return false;
  std::uintmax_t total = 0;
  for (const auto& file : files) {
    std::error_code sizeEc;
    const auto bytes = fs::file_size(file, sizeEc);
    if (!sizeEc) total += bytes;  // a file removed meanwhile counts as 0
  }
  size = total;
  return true;
}

// Looks at one level only. False with a clear ec means there was nothing to delete; false with ec
// set means a failure.
bool deleteOldestWriteFileInDirectory(const std::string& dir, const std::string& extension, std::error_code& ec) {
  std::vector<fs::path> files;
  if (!collectFiles(dir, extension, false, files, ec)) return false;
  bool found = false;
  fs::path oldest;
  fs::file_time_type oldestTime{};
  for (const auto& file : files) {
    std::error_code timeEc;
    const auto when = fs::last_write_time(file, timeEc);
    if (timeEc) continue;
    // The strict comparison keeps the first path in sorted order when times are equal.
    if (!found || when < oldestTime) {
      found = true;
      oldest = file;
      oldestTime = when;
    }
  }
  if (!found) return false;
  return fs::remove(oldest, ec) && !ec;
}

// Appends to files without clearing it and drops any error, so a missing folder simply adds
// nothing.
void filesInDirectory(std::vector<std::string>& files, const std::string& dir, const std::string& extension,
                      bool recursive) {
  std::vector<fs::path> found;
  std::error_code ec;
  collectFiles(dir, extension, recursive, found, ec);
  for (const auto& path : found) files.push_back(path.string());
}

bool listFilesInDirectory(std::vector<std::string>& list, const std::string& folder, const std::string& extension,
                          bool withFolder, bool recursive, std::error_code& ec) {
  std::vector<fs::path> found;
  if (!collectFiles(folder, extension, recursive, found, ec)) return false;
  // Reached only after a successful walk, so a failure leaves the caller's list as it was.
  list.clear();
  const fs::path root(folder);
  for (const auto& path : found) list.push_back(withFolder ? path.string() : path.lexically_relative(root).string());
  return true;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Tests the input stream, not buffer: inserting an empty file sets buffer's fail bit, yet
  // reading it is a success.
  if (in.bad()) return false;
  out = buffer.str();
  return true;
}

namespace {
bool writeAll(int fd, std::string_view content) {
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write may accept fewer bytes than asked, so the loop moves on by n. A call interrupted by a
    // signal is repeated; for other failures errno is left for the caller's message.
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

// Writes a temporary file, flushes it and renames it over path, so readers see either the old
// content or the whole new one.
bool writeFileAtomic(const std::string& path, std::string_view content, std::string& error) {
  if (path.empty()) {
    error = "empty file path";
    return false;
  }
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file sits in the target's folder because rename works only within one file
  // system. mkstemp needs the six X at the end and replaces them in this buffer.
  std::string temp = (folder / ("." + target.filename().string() + ".tmpXXXXXX")).string();
  const int fd = ::mkstemp(&temp[0]);
  if (fd < 0) {
    error = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // Keep the old file's permissions; a new file gets the usual 0644.
  struct stat old {};
  ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  bool ok = writeAll(fd, content);
  if (!ok) error = "cannot write " + temp + ": " + std::strerror(errno);
  // Flushing must come before the rename; otherwise a crash could leave the final name on
  // incomplete data.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    error = "cannot flush " + temp + ": " + std::strerror(errno);
  }
  // The descriptor is closed even after a failure, but the first error text is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = "cannot close " + temp + ": " + std::strerror(errno);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = "cannot replace " + path + ": " + std::strerror(errno);
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // Make the rename itself durable.
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  // A failure here is ignored, since the new content is already in place.
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace filesystem
}  // namespace utils
}  // namespace qlm
