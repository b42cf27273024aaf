// The program folder, its assets folder and the profile files.
#include "utils/assets.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "utils/filesystem.h"
#include "utils/logger/logger.h"

#include "utils/machine.h"

namespace qlm {

// Keeps one program folder and the JSON profiles found beneath it, behind a single lock. Both init
// forms store the folder through setProgramDir, which also discards the cached profiles. The next
// profiles() call then reads them from disk, and later calls return copies of that cache.
Assets* Assets::Instance() {
  static Assets* assets = new Assets();
  return assets;
}

bool Assets::init() {
  std::string folder = utils::machine::programDir();
  const bool ok = !folder.empty();
  if (!ok) {
    std::error_code ec;
    // With an error_code, an unreadable working directory gives an empty path instead of an
    // exception; that empty path is then stored and profiles() reads nothing from disk.
    folder = std::filesystem::current_path(ec).string();
  }
  setProgramDir(folder);
  return ok;
}

void Assets::init(const std::string& programDir) { setProgramDir(programDir); }

void Assets::setProgramDir(const std::string& folder) {
  std::lock_guard<std::mutex> guard(lock_);
  programDir_ = folder;
  profiles_ = nlohmann::json::object();
  profilesRead_ = false;
}

nlohmann::json Assets::profiles() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!profilesRead_ && !programDir_.empty()) {
    profiles_ = readProfiles(programDir_ + "/assets/profiles");
    // Set even when the folder could not be listed or a file was left out, so profiles added later
    // appear only after setProgramDir.
    profilesRead_ = true;
  }
  return profiles_;
}

nlohmann::json Assets::readProfiles(const std::string& folder) const {
  nlohmann::json out = nlohmann::json::object();
  std::vector<std::string> names;
  std::error_code ec;
  if (!utils::filesystem::listFilesInDirectory(names, folder, "json", false, false, ec)) {
    QLM_LOG(info, "Assets", "no profiles", folder, ec.message());
    return out;
  }
  for (const auto& name : names) {
    std::string text;
    if (!utils::filesystem::readFile(folder + "/" + name, text)) {
      QLM_LOG(warning, "Assets", "profile not readable, left out", folder + "/" + name);
      continue;
    }
    try {
      // C++17 evaluates the right side first, so a failed parse leaves no null entry under name.
      out[name] = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      QLM_LOG(warning, "Assets", "profile is not JSON, left out", folder + "/" + name, e.what());
    }
  }
  return out;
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
