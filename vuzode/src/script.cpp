// The script store (see script.h).
#include "chasis/script.h"

#include <string>

#include "named_files.h"
#include "store_files.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

namespace fs = qlm::utils::filesystem;

namespace {
const char kScriptsFolder[] = "resources/scripts";
const char kPythonCache[] = "__pycache__";
}  // namespace

Script* Script::Instance() {
  static Script instance;
  return &instance;
}

Script::Script() = default;
Script::~Script() = default;

// Every view refers to the store's one fileMutex, so reads and writes made through separate views
// still exclude each other.
NamedFiles Script::files() const { return NamedFiles(kScriptsFolder, "script", fileMutex); }

bool Script::getScriptStr(std::string& text, const std::string& name, bool inScriptsDir) {
  return files().read(text, name, inScriptsDir, CHASIS_STORE_LOG);
}

bool Script::scriptExist(const std::string& name) const { return files().exists(name, CHASIS_STORE_LOG); }

std::map<std::string, std::string> Script::scriptsMD5(const std::string& subFolder) {
  // Matches the text anywhere in the relative name, so "lib/__pycache__/m.pyc" is skipped at any
  // depth, before it is read or hashed.
  const auto inPythonCache = [](const std::string& relative) { return relative.find(kPythonCache) != std::string::npos; };
  // Keys are relative to subFolder: with "lib", the file "lib/m.py" is listed as "m.py".
  return files().md5s(subFolder, inPythonCache, CHASIS_STORE_LOG);
}

bool Script::removeScriptFile(const std::string& name) { return files().remove(name, CHASIS_STORE_LOG); }

// The parent folder is made first, as a name may lie in a new sub-folder. Unlike the object store,
// this one accepts empty content; content already stored returns true without a write.
bool Script::setScriptFile(const std::string& name, const std::string& content) {
  const StoreLog log = CHASIS_STORE_LOG;
  std::string path;
  if (!files().path(name, path, log)) return false;
  fs::checkAndInitDir(storefiles::parentFolder(path));
  if (files().holds(name, path, content, log)) return true;
  return files().write(path, content, log);
}

}  // namespace chasis
}  // namespace qlm
