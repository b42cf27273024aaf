// The program folder and its assets folder.
#include "utils/assets.h"

#include <unistd.h>

#include <climits>
#include <filesystem>

namespace qlm {

Assets* Assets::Instance() {
  static Assets* assets = new Assets();
  return assets;
}

bool Assets::init() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string folder;
  bool ok = n > 0;
  if (ok) {
    folder = std::filesystem::path(std::string(path, static_cast<size_t>(n))).parent_path().string();
  } else {
    std::error_code ec;
    folder = std::filesystem::current_path(ec).string();
  }
  std::lock_guard<std::mutex> guard(lock_);
  programDir_ = folder;
  return ok;
}

std::string Assets::assetsDir() const {
  std::lock_guard<std::mutex> guard(lock_);
  return programDir_.empty() ? std::string() : programDir_ + "/assets";
}

std::string Assets::programDir() const {
  std::lock_guard<std::mutex> guard(lock_);
  return programDir_;
}

}  // namespace qlm
