// The script store: plain-text script files under the user-data directory's
// "resources/scripts" folder, read, written, removed and listed with their
// MD5. The content is neither parsed nor checked.
//
// A script name is a path relative to the scripts folder; names that are
// absolute or leave the folder ("..", or a symbolic link that leads out of
// it) are refused. Files are written to a
// temporary file and renamed. fileMutex is held shared while a file is read
// and exclusive while one is written.
#pragma once

#include <map>
#include <string>

#include <boost/thread/shared_mutex.hpp>

namespace qlm {
namespace chasis {

class NamedFiles;

class Script {
 public:
  static Script* Instance();

  // inScriptsDir true: name is relative to the scripts folder; false: name
  // is a file path used as given.
  bool getScriptStr(std::string& text, const std::string& name, bool inScriptsDir);
  bool scriptExist(const std::string& name) const;
  // Path relative to subFolder -> MD5 of the file's bytes, for every file
  // below scripts/subFolder except those in "__pycache__" folders.
  std::map<std::string, std::string> scriptsMD5(const std::string& subFolder);
  bool removeScriptFile(const std::string& name);
  // Stores content (an empty content gives an empty file); true also when
  // the file already holds it.
  bool setScriptFile(const std::string& name, const std::string& content);

 private:
  Script();
  ~Script();
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  // The script files' operations shared with the object store.
  NamedFiles files() const;

  mutable boost::shared_mutex fileMutex;  // guards the script files
};

}  // namespace chasis
}  // namespace qlm
