// NamedFiles: what the object and script stores have in common, written
// once. Both keep files under a folder of the user-data directory, by names
// relative to it (confined to the folder), under a reader/writer lock:
// reading, the existence test, removal, the MD5 listing, the "file already
// holds it" test and the atomic write with its log lines ("Set object
// success, <path>", "create script success, <path>", ...).
//
// Every log line carries the name of the store operation that causes it:
// the operation hands each call a StoreLog made with CHASIS_STORE_LOG,
// whose body expands inside the operation.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <boost/log/trivial.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "utils/logger/logger.h"

namespace qlm {
namespace chasis {

using StoreLog = std::function<void(boost::log::trivial::severity_level, const std::string& message)>;

// A StoreLog writing as the enclosing function (its Function attribute).
#define CHASIS_STORE_LOG                                                                                \
  ::qlm::chasis::StoreLog([](::boost::log::trivial::severity_level level, const std::string& message) { \
    switch (level) {                                                                                    \
      case ::boost::log::trivial::error: QLM_LOG_RAW(error, message); break;                            \
      case ::boost::log::trivial::warning: QLM_LOG_RAW(warning, message); break;                        \
      default: QLM_LOG_RAW(info, message); break;                                                       \
    }                                                                                                   \
  })

class NamedFiles {
 public:
  // folder: below the user-data directory ("resources/objects"); kind: the
  // word the log lines use ("object"); files: the store's file lock.
  NamedFiles(const char* folder, const char* kind, boost::shared_mutex& files);

  // The folder's path under the current user-data directory.
  std::string folder() const;
  // The file path of a name; false (logged) for a refused name.
  bool path(const std::string& name, std::string& path, const StoreLog& log) const;
  // The whole file of a name (inFolder) or of a path used as given.
  bool read(std::string& text, const std::string& name, bool inFolder, const StoreLog& log) const;
  bool exists(const std::string& name, const StoreLog& log) const;
  bool remove(const std::string& name, const StoreLog& log) const;
  // Relative name -> MD5 of every file below the folder's sub-folder (the
  // whole folder when empty), except the names `skip` says; a name keeps
  // its first value.
  std::map<std::string, std::string> md5s(const std::string& subFolder,
                                          const std::function<bool(const std::string&)>& skip,
                                          const StoreLog& log) const;
  // True (logged) when the file of `name` exists and holds `text` already.
  bool holds(const std::string& name, const std::string& path, const std::string& text, const StoreLog& log) const;
  // Writes `text` to `path` atomically.
  bool write(const std::string& path, const std::string& text, const StoreLog& log) const;

 private:
  const char* const folder_;
  const char* const kind_;
  boost::shared_mutex& files_;
};

}  // namespace chasis
}  // namespace qlm
