// The object and script stores' shared file operations (see named_files.h).
#include "named_files.h"

#include "chasis/store_path.h"
#include "store_files.h"
#include "utils/code.h"
#include "utils/filesystem.h"

namespace qlm {
namespace chasis {

namespace fs = qlm::utils::filesystem;
using boost::log::trivial::error;
using boost::log::trivial::info;
using boost::log::trivial::warning;

namespace {
// Refusals, read failures and write results go through this before logging; the messages of remove
// and holds are logged as plain text.
std::string tagged(const std::string& text) { return qlm::formatLogArgs(std::string("Text"), text); }
}  // namespace

NamedFiles::NamedFiles(const char* folder, const char* kind, boost::shared_mutex& files)
    : folder_(folder), kind_(kind), files_(files) {}

std::string NamedFiles::folder() const { return storefiles::userDataPath(folder_); }

bool NamedFiles::path(const std::string& name, std::string& path, const StoreLog& log) const {
  std::string reason;
  // On success path holds the resolved file; the caller must not use it after a false return.
  if (pathInFolder(folder(), name, path, reason)) return true;
  log(error, tagged(std::string(kind_) + " name refused: " + reason));
  return false;
}

bool NamedFiles::read(std::string& text, const std::string& name, bool inFolder, const StoreLog& log) const {
  std::string file = name;
  // Only a name meant for the folder is resolved and checked. Otherwise file keeps name as given
  // and is opened as an ordinary path.
  if (inFolder && !path(name, file, log)) return false;
  std::string failure;
  if (storefiles::readStoreFile(files_, file, text, failure)) return true;
  log(error, tagged(failure));
  return false;
}

bool NamedFiles::exists(const std::string& name, const StoreLog& log) const {
  std::string file;
  // A refused name also answers false, so only the log tells it from a missing file.
  return path(name, file, log) && fs::pathExists(file);
}

bool NamedFiles::remove(const std::string& name, const StoreLog& log) const {
  std::string file;
  if (!path(name, file, log)) return false;
  if (!fs::pathExists(file)) {
    log(warning, name + " not exist.");
    return false;
  }
  if (!fs::deleteFile(file)) return false;
  log(info, name + " removed.");
  return true;
}

std::map<std::string, std::string> NamedFiles::md5s(const std::string& subFolder,
                                                    const std::function<bool(const std::string&)>& skip,
                                                    const StoreLog& log) const {
  std::map<std::string, std::string> result;
  std::string listed = folder();
  // On success listed changes from the store's folder to the sub-folder; a refused sub-folder
  // gives an empty map.
  if (!subFolder.empty() && !path(subFolder, listed, log)) return result;
  for (const std::string& relative : storefiles::storedNames(listed)) {
    if (skip && skip(relative)) continue;
    // The listing is relative to the sub-folder but read resolves from the store's folder, so the
    // prefix is put back: sub-folder "a" and "b.py" read "a/b.py", while the result key stays
    // "b.py".
    const std::string name = subFolder.empty() ? relative : subFolder + "/" + relative;
    std::string text;
    // A file that cannot be read is logged and left out; the rest are still listed.
    if (read(text, name, true, log)) result.emplace(relative, qlm::utils::code::md5(text));
  }
  return result;
}

// path must be the one resolved from name, since existence is tested on path and the content is
// read through name. A failed read answers false, so the setters go on to write.
bool NamedFiles::holds(const std::string& name, const std::string& path, const std::string& text,
                       const StoreLog& log) const {
  std::string stored;
  if (!fs::pathExists(path) || !read(stored, name, true, log)) return false;
  const std::string md5 = qlm::utils::code::md5(text);
  if (qlm::utils::code::md5(stored) != md5) return false;
  log(info, name + " md5:" + md5 + " is same as local file, do nothing.");
  return true;
}

bool NamedFiles::write(const std::string& path, const std::string& text, const StoreLog& log) const {
  bool update = false;
  std::string reason;
  // update is set under the write lock, before the write starts, so the wording is right in the
  // failure line too. path is not checked here and must come from path().
  if (!storefiles::writeStoreFile(files_, path, text, update, reason)) {
    log(error, std::string(update ? "save " : "create ") + kind_ + " '" + path + "' error " + reason);
    return false;
  }
  log(info, tagged(std::string(update ? "Set " : "create ") + kind_ + " success, " + path));
  return true;
}

}  // namespace chasis
}  // namespace qlm
