// The object store: device descriptions kept as JSON files of their own under
// the user-data directory's "resources/objects" folder, and the objects that
// plug-ins declare in code, merged with the stored file of the same name.
//
// An object name is a path relative to the objects folder ("lasers/front.json");
// names that are absolute or leave the folder ("..", or a symbolic link that
// leads out of it) are refused. Files are
// written to a temporary file and renamed, so a reader never sees a partial
// file. fileMutex is held shared while a file is read and exclusive while one
// is written; it is never held while codeObjects or the model is used.
#pragma once

#include <map>
#include <string>

#include <boost/thread/shared_mutex.hpp>

#include "model/model.pb.h"
#include "utils/hash_map.h"

namespace qlm {
namespace chasis {

class NamedFiles;

class Object {
 public:
  static Object* Instance();

  // Remembers a device a plug-in declares (the first declaration of a name
  // wins) and brings its stored file up to date with it.
  void addCodeObject(std::string name, const qlm::protocol::model::Message_Device& object);
  // Start-up migration against the objects shipped in "./assets/objects":
  // unreadable files are replaced by the shipped file of the same name or
  // removed, readable ones merged with the shipped file of the same name.
  void checkOldObjects();
  void checkOldObjects(const std::string& assetsFolder);

  // inObjectsDir true: name is relative to the objects folder; false: name is
  // a file path used as given.
  bool getObjectStr(std::string& text, const std::string& name, bool inObjectsDir);
  bool loadObjectFile(qlm::protocol::model::Message_Device& object, const std::string& name, bool inObjectsDir);
  bool objectExist(const std::string& name) const;
  // Object name -> MD5 of the file's bytes, for every file below the folder.
  std::map<std::string, std::string> objectsMD5();
  bool removeObjectFile(const std::string& name);
  // Stores text (not checked) or a device; true also when the file already
  // holds it. An empty text is refused: it is never a valid object.
  bool setObjectFile(const std::string& name, const std::string& text);
  bool setObjectFile(const std::string& name, const qlm::protocol::model::Message_Device& object);

 private:
  Object();
  ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // The object files' operations shared with the script store.
  NamedFiles files() const;
  // The file path of an object name; false (logged) for a refused name.
  bool objectPath(const std::string& name, std::string& path) const;

  qlm::utils::hashmap::HashMap<std::string, qlm::protocol::model::Message_Device> codeObjects;
  mutable boost::shared_mutex fileMutex;  // guards the object files
};

}  // namespace chasis
}  // namespace qlm
