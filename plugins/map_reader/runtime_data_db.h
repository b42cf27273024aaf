// RuntimeDataDB: a small persistent key/value store for facts the system
// keeps across restarts (the map reader keeps the current map's name in it
// under the key "map"). Each store is one SQLite file named after the store,
// with one table RuntimeData (Key, Value). Keys and values are always bound
// as statement parameters, never pasted into SQL text.
//
// All operations are safe to call from several threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace qlm {
namespace utils {
namespace runtimedatadb {

class RuntimeDataDB {
 public:
  // Opens (creating when missing) the store `name` in the folder
  // <user-data>/resources/db. A failure is logged; the store is then closed.
  explicit RuntimeDataDB(const std::string& name);
  // The same in an explicit folder (created when missing).
  RuntimeDataDB(const std::string& name, const std::string& directory);
  ~RuntimeDataDB();
  RuntimeDataDB(const RuntimeDataDB&) = delete;
  RuntimeDataDB& operator=(const RuntimeDataDB&) = delete;

  bool isOpen() const;
  const std::string& name() const { return name_; }
  // The file the store lives in (empty when the name was refused).
  const std::string& path() const { return path_; }

  // True when the key holds a value.
  bool exists(const std::string& key);
  // Reads the key's value: true with the value, false when there is no row,
  // the store is closed, the key is empty or the database fails.
  bool get(const std::string& key, std::string& value);
  // Inserts a new key; false when the key is taken or the database fails.
  bool add(const std::string& key, const std::string& value);
  // Changes the value of an existing key; false when no row holds the key,
  // the store is closed or the database fails.
  bool set(const std::string& key, const std::string& value);

  // Allowed store names: letters, digits, "_" and "-" (they become a file
  // name), 1 to 64 characters.
  static bool isValidName(const std::string& name);

 private:
  void open(const std::string& directory);

  std::string name_;
  std::string path_;
  mutable std::mutex mutex_;  // guards db_ and the statements
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<SQLite::Statement> select_;
  std::unique_ptr<SQLite::Statement> insert_;
  std::unique_ptr<SQLite::Statement> update_;
};

}  // namespace runtimedatadb
}  // namespace utils
}  // namespace qlm
