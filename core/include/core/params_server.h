// `qlm::ParamsServer`: the process-wide owner of the parameter database
// (robot.param, one SQLite connection in WAL mode) and the registry of the
// plug-ins' parameter sets by name.
//
// How the host uses it: after it has set the user-data directory and before
// it loads any plug-in, it calls `ParamsServer::Instance()->open(error)`
// (opens <user-data>/resources/params/robot.param, creating the folder when
// missing) and ends the process when that fails; in its exit routine it calls
// `close()`. `init(directory, fileName)` and `closeDB()` are the same with an
// explicit place and without the folder creation. Nothing is opened by
// `Instance()` itself.
//
// Every statement on the connection runs under the server's connection lock
// (`lockDB()`), a save's whole transaction included, so the sets' writes
// never join or break each other's transactions. Code that runs its own
// queries on `DB()` holds `lockDB()` for as long as it uses the connection.
//
// The server and its registry never own a set: each plug-in owns its set.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace qlm {

class Params;

class ParamsServer {
 public:
  // The one server. It is never destroyed: detached plug-in threads may
  // still use it while the process ends, so the host closes it explicitly.
  static ParamsServer* Instance();

  ParamsServer(const ParamsServer&) = delete;
  ParamsServer& operator=(const ParamsServer&) = delete;

  // Opens <user-data dir>/resources/params/robot.param. false and the reason
  // in error when it cannot.
  bool open(std::string& error);
  // Closes the database if it is open.
  void close();

  // Opens directory/fileName (closing an open database first). The directory
  // must exist. false, with a logged reason, on failure.
  bool init(const std::string& path, const std::string& name);
  // true when an open connection was closed without error.
  bool closeDB();
  bool isOpen() const;

  // The open connection or null. Hold lockDB() while using it.
  SQLite::Database* DB() const;
  std::unique_lock<std::mutex> lockDB() const;

  // Registry of sets by name (non-owning).
  bool insert(const std::string& name, Params* set);
  bool insert(Params* set);
  bool update(const std::string& name, Params* set);
  bool remove(const std::string& name);
  bool remove(Params* set);
  Params* find(const std::string& name) const;
  uint64_t size() const;
  void empty();

  // out[<plug-in>][<key>] entries of one set (plugin given) or of all sets.
  bool getJson(const std::string& plugin, const std::string& key, nlohmann::json& out, std::string& error) const;
  bool reload(std::string& error);
  bool reload(const std::string& plugin, std::string& error);
  bool reload(const std::string& plugin, const std::string& key, std::string& error);
  bool save(const std::string& plugin, std::string& error);

  // The file name the host opens under resources/params.
  static const char* const FILE_NAME;

 private:
  ParamsServer();
  ~ParamsServer();
  bool closeLocked();

  mutable std::shared_mutex lock_;  // guards sets_
  std::map<std::string, Params*> sets_;

  mutable std::mutex dbLock_;  // guards database_ and every statement run on it
  std::unique_ptr<SQLite::Database> database_;
  std::string databasePath_;  // guarded by dbLock_
  std::atomic<bool> opened_{false};
};

}  // namespace qlm
