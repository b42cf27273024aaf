// The program folder and its assets folder.
#include "utils/assets.h"

#include <filesystem>

#include "utils/machine.h"

namespace qlm {

Assets* Assets::Instance() {
  static Assets* assets = new Assets();
  return assets;
}

bool Assets::init() {
  std::string folder = utils::machine::programDir();
  const bool ok = !folder.empty();
  if (!ok) {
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
