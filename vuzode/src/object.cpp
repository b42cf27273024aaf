// The object store (see object.h).
#include "chasis/object.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "chasis/json_form.h"
#include "chasis/model.h"
#include "named_files.h"
#include "store_files.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

using qlm::protocol::model::Message_Device;
namespace fs = qlm::utils::filesystem;

namespace {

const char kObjectsFolder[] = "resources/objects";
// Relative to the process's working directory, unlike the store's own folder.
const char kShippedObjects[] = "./assets/objects";

}  // namespace

using storefiles::relativeName;

// The instance is built on the first call and shared by all callers, who must not delete it.
Object* Object::Instance() {
  static Object instance;
  return &instance;
}

Object::Object() = default;
Object::~Object() = default;

// Each call builds a small view holding two constant strings and a reference to fileMutex, so
// every view locks the same mutex.
NamedFiles Object::files() const { return NamedFiles(kObjectsFolder, "object", fileMutex); }

bool Object::objectPath(const std::string& name, std::string& path) const {
  return files().path(name, path, CHASIS_STORE_LOG);
}

bool Object::getObjectStr(std::string& text, const std::string& name, bool inObjectsDir) {
  return files().read(text, name, inObjectsDir, CHASIS_STORE_LOG);
}

// Fails when the file cannot be read, which getObjectStr logs, or when its text does not parse
// into the message, logged here. With inObjectsDir false, name is a path used as given.
bool Object::loadObjectFile(Message_Device& object, const std::string& name, bool inObjectsDir) {
  std::string text;
  if (!getObjectStr(text, name, inObjectsDir)) return false;
  std::string reason;
  if (!jsonform::parse(text, object, reason)) {
    QLM_LOG_RAW(error, "loadObjectFile JsonStringToMessage error.");
    return false;
  }
  return true;
}

bool Object::objectExist(const std::string& name) const { return files().exists(name, CHASIS_STORE_LOG); }

bool Object::removeObjectFile(const std::string& name) { return files().remove(name, CHASIS_STORE_LOG); }

std::map<std::string, std::string> Object::objectsMD5() { return files().md5s("", nullptr, CHASIS_STORE_LOG); }

// Stores text as received, without parsing it; the overload taking a message compares and merges
// by content instead.
bool Object::setObjectFile(const std::string& name, const std::string& text) {
  const StoreLog log = CHASIS_STORE_LOG;
  std::string path;
  if (!files().path(name, path, log)) return false;
  fs::checkAndInitDir(storefiles::parentFolder(path));
  // Identical content ends here without a write. The test precedes the empty check, so an empty
  // text for a file that is already empty returns true.
  if (files().holds(name, path, text, log)) return true;
  if (text.empty()) {
    QLM_LOG_RAW(error, "object '" + name + "' refused: an empty text is no object");
    return false;
  }
  return files().write(path, text, log);
}

// Writes the object as indented JSON unless the stored file already equals it. The caller's object
// stays unchanged, because merging works on a copy.
bool Object::setObjectFile(const std::string& name, const Message_Device& object) {
  std::string path;
  if (!objectPath(name, path)) return false;
  Message_Device copy = object;
  fs::checkAndInitDir(storefiles::parentFolder(path));
  Message_Device stored;
  // The code definition is merged in only when a readable stored file differs from the object. A
  // first write, or one over a file that does not load, goes out as given.
  if (fs::pathExists(path) && loadObjectFile(stored, name, true)) {
    if (Model::compareMessage(&stored, &copy)) return true;
    Message_Device definition;
    if (codeObjects.find(name, definition)) {
      Model::mergeDevice(copy, definition, true);
      // A name set by the code definition wins over the caller's; an empty one leaves the caller's
      // name alone.
      if (!definition.name().empty() && definition.name() != copy.name()) copy.set_name(definition.name());
    }
  }
  std::string text;
  std::string reason;
  if (!jsonform::print(copy, jsonform::Layout::Indented, text, reason)) return false;
  return files().write(path, text, CHASIS_STORE_LOG);
}

void Object::addCodeObject(std::string name, const Message_Device& object) {
  std::string path;
  if (!objectPath(name, path)) return;
  // The first registration of a name wins; a repeated one touches neither the map nor the file.
  if (codeObjects.exist(name)) return;
  // Inserted before setObjectFile runs, because that looks the definition up in codeObjects.
  codeObjects.insert(name, object);
  fs::checkAndInitDir(storefiles::parentFolder(path));
  Message_Device result = object;
  // With a stored file, result becomes its content merged with the code's object; without one, the
  // object itself is written.
  if (fs::pathExists(path) && loadObjectFile(result, name, true)) Model::mergeDevice(result, object, true);
  setObjectFile(name, result);
}

void Object::checkOldObjects() { checkOldObjects(kShippedObjects); }

// Brings stored objects in line with the shipped ones. Only stored files are walked, so a shipped
// object with no stored counterpart is not copied in here.
void Object::checkOldObjects(const std::string& assetsFolder) {
  const std::string folder = files().folder();
  std::vector<std::string> storedFiles;
  std::vector<std::string> shippedFiles;
  fs::filesInDirectory(storedFiles, folder, "", true);
  fs::filesInDirectory(shippedFiles, assetsFolder, "", true);
  std::set<std::string> shippedNames;
  std::set<std::string> shippedFolders;
  for (const std::string& file : shippedFiles) {
    const std::string name = relativeName(file, assetsFolder);
    shippedNames.insert(name);
    // Only the direct parent counts: "arm/a.json" records "arm", and a file at the top records the
    // empty string.
    shippedFolders.insert(std::filesystem::path(name).parent_path().generic_string());
  }

  for (const std::string& listed : storedFiles) {
    const std::string name = relativeName(listed, folder);
    // A link out of the folder is neither replaced nor deleted (logged).
    std::string file;
    if (!objectPath(name, file)) continue;
    const std::string shippedPath = assetsFolder + "/" + name;
    const bool shipped = shippedNames.count(name) > 0;
    Message_Device stored;
    // A file that does not load cannot be merged: a shipped one is overwritten with the asset, any
    // other is deleted, even in a folder that still ships objects.
    if (!loadObjectFile(stored, name, true)) {
      if (shipped) {
        std::error_code ec;
        if (fs::copyFile(shippedPath, file, true, ec)) {
          QLM_LOG_RAW(info, name + " is update to new format");
        } else {
          QLM_LOG_RAW(error, name + " cannot be replaced by " + shippedPath + ": " + ec.message());
        }
      } else {
        fs::deleteFile(file);
        QLM_LOG_RAW(info, name + " is deprecated, removed");
      }
      continue;
    }
    // With "arm/a.json" shipped, a stored "arm/mine.json" stays, while "old/x.json" goes if
    // nothing is shipped directly in "old".
    if (!shipped) {
      // A folder that no longer ships anything is deprecated as a whole; a
      // file beside shipped ones is the user's own and stays.
      if (!shippedFolders.count(std::filesystem::path(name).parent_path().generic_string())) {
        fs::deleteFile(file);
        QLM_LOG_RAW(info, name + " is deprecated, removed");
      }
      continue;
    }
    Message_Device asset;
    // The asset lies outside the store, so its path is used as given. If it does not load, the
    // stored file stays as it is.
    if (!loadObjectFile(asset, shippedPath, false)) continue;
    // mergeDevice changes stored in place, so this copy is needed to tell whether anything
    // changed.
    const Message_Device before = stored;
    Model::mergeDevice(stored, asset, true);
    if (!asset.name().empty() && asset.name() != stored.name()) stored.set_name(asset.name());
    if (!Model::compareMessage(&before, &stored)) {
      // setObjectFile compares with the disk again and also merges a code definition registered
      // under this name.
      setObjectFile(name, stored);
      QLM_LOG_RAW(info, name + " is update");
    }
  }
}

}  // namespace chasis
}  // namespace qlm
