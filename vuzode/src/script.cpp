// The script store (see script.h).
#include "chasis/script.h"

#include <string>

#include "chasis/store_path.h"
#include "store_files.h"
#include "utils/code.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

namespace fs = qlm::utils::filesystem;

namespace {
const char kScriptsFolder[] = "resources/scripts";
const char kPythonCache[] = "__pycache__";

std::string scriptsFolder() { return storefiles::userDataPath(kScriptsFolder); }
}  // namespace

Script* Script::Instance() {
  static Script instance;
  return &instance;
}

Script::Script() = default;
Script::~Script() = default;

bool Script::scriptPath(const std::string& name, std::string& path) const {
  std::string reason;
  if (pathInFolder(scriptsFolder(), name, path, reason)) return true;
  QLM_LOG_TEXT(error, "script name refused: " + reason);
  return false;
}

bool Script::getScriptStr(std::string& text, const std::string& name, bool inScriptsDir) {
  std::string path = name;
  if (inScriptsDir && !scriptPath(name, path)) return false;
  std::string failure;
  if (storefiles::readStoreFile(fileMutex, path, text, failure)) return true;
  QLM_LOG_TEXT(error, failure);
  return false;
}

bool Script::scriptExist(const std::string& name) const {
  std::string path;
  return scriptPath(name, path) && fs::pathExists(path);
}

std::map<std::string, std::string> Script::scriptsMD5(const std::string& subFolder) {
  std::map<std::string, std::string> result;
  std::string folder = scriptsFolder();
  if (!subFolder.empty() && !scriptPath(subFolder, folder)) return result;
  for (const std::string& relative : storefiles::storedNames(folder)) {
    if (relative.find(kPythonCache) != std::string::npos) continue;
    const std::string name = subFolder.empty() ? relative : subFolder + "/" + relative;
    std::string text;
    if (getScriptStr(text, name, true)) result.emplace(relative, qlm::utils::code::md5(text));
  }
  return result;
}

bool Script::removeScriptFile(const std::string& name) {
  std::string path;
  if (!scriptPath(name, path)) return false;
  if (!fs::pathExists(path)) {
    QLM_LOG_RAW(warning, name + " not exist.");
    return false;
  }
  if (!fs::deleteFile(path)) return false;
  QLM_LOG_RAW(info, name + " removed.");
  return true;
}

bool Script::setScriptFile(const std::string& name, const std::string& content) {
  std::string path;
  if (!scriptPath(name, path)) return false;
  fs::checkAndInitDir(storefiles::parentFolder(path));
  std::string stored;
  if (fs::pathExists(path) && getScriptStr(stored, name, true)) {
    const std::string md5 = qlm::utils::code::md5(content);
    if (qlm::utils::code::md5(stored) == md5) {
      QLM_LOG_RAW(info, name + " md5:" + md5 + " is same as local file, do nothing.");
      return true;
    }
  }
  bool update = false;
  std::string reason;
  if (!storefiles::writeStoreFile(fileMutex, path, content, update, reason)) {
    QLM_LOG_RAW(error, (update ? "save script '" : "create script '") + path + "' error " + reason);
    return false;
  }
  QLM_LOG_TEXT(info, (update ? "Set script success, " : "create script success, ") + path);
  return true;
}

}  // namespace chasis
}  // namespace qlm
