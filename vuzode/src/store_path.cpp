// Confinement of store file names to their folder (see store_path.h).
#include "chasis/store_path.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace qlm {
namespace chasis {

namespace {

namespace sfs = std::filesystem;

// The name's text alone: relative, without ".." components or NUL.
bool nameStaysInside(const std::string& name, std::string& error) {
  if (name.empty()) {
    error = "empty name";
    return false;
  }
  if (name.front() == '/') {
    error = "'" + name + "' is an absolute path";
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
      error = "'" + name + "' leaves its folder";
      return false;
    }
    start = end + 1;
  }
  if (name.find('\0') != std::string::npos) {
    error = "'" + name + "' holds a NUL character";
    return false;
  }
  return true;
}

// True when `path` is `root` or lies below it (both absolute and normal).
bool isWithin(const sfs::path& root, const sfs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

// Follows the name from the folder's real path one component at a time,
// resolving every symbolic link met on the way.
bool linksStayInside(const std::string& folder, const std::string& name, std::string& error) {
  std::error_code ec;
  const sfs::path root = sfs::weakly_canonical(sfs::absolute(folder, ec), ec);
  if (ec) {
    error = "folder " + folder + " cannot be resolved: " + ec.message();
    return false;
  }
  sfs::path real = root;
  for (const sfs::path& part : sfs::path(name)) {
    if (part.empty() || part == ".") continue;
    real /= part;
    const sfs::file_status status = sfs::symlink_status(real, ec);
    // Nothing below a missing part exists, so no link is met any more.
    if (status.type() == sfs::file_type::not_found) return true;
    if (ec) {
      error = "'" + name + "' cannot be checked: " + ec.message();
      return false;
    }
    if (sfs::is_symlink(status)) {
      real = sfs::canonical(real, ec);
      if (ec) {
        error = "'" + name + "' holds a symbolic link that leads nowhere";
        return false;
      }
    }
    if (!isWithin(root, real)) {
      error = "'" + name + "' leaves its folder through a symbolic link";
      return false;
    }
  }
  return true;
}

}  // namespace

bool pathInFolder(const std::string& folder, const std::string& name, std::string& path, std::string& error) {
  if (!nameStaysInside(name, error) || !linksStayInside(folder, name, error)) return false;
  path = folder + "/" + name;
  return true;
}

}  // namespace chasis
}  // namespace qlm
