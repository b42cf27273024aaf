// The parameter server: opening and closing robot.param, the connection
// lock every statement runs under, and the registry of parameter sets by
// plug-in name.
#include "core/params_server.h"

#include <SQLiteCpp/Database.h>

#include "core/param_log.h"
#include "core/params.h"
#include "utils/filesystem.h"

namespace qlm {

namespace {
const char* const NOT_FOUND = "not found this param";
const char* const RELOAD_KEY_FAILED = "reload this param failed, internal error";
}  // namespace

const char* const ParamsServer::FILE_NAME = "robot.param";

ParamsServer* ParamsServer::Instance() {
  // Never destroyed (see the header): detached threads may still call it
  // while the process ends.
  static ParamsServer* const instance = new ParamsServer();
  return instance;
}

ParamsServer::ParamsServer() = default;

ParamsServer::~ParamsServer() { closeDB(); }

// Works out the folder, creates it if needed and hands over to init(). On failure the caller gets
// a text naming the folder or file, while the detailed reason for a failed open goes only to the
// log that init() writes.
bool ParamsServer::open(std::string& error) {
  // Trailing slashes go first so that the joined path has a single separator: "/home/u/" becomes
  // "/home/u/resources/params". A bare "/" shrinks to an empty text and gives "/resources/params".
  std::string dir = utils::filesystem::FileSystem::instance()->qlmUserDataDir();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  dir += "/resources/params";
  if (!utils::filesystem::checkAndInitDir(dir)) {
    error = "cannot create the parameter folder " + dir;
    QLM_PARAM_LOG_TEXT(error, "qlm::ParamsServer::open", error);
    return false;
  }
  if (!init(dir, FILE_NAME)) {
    error = "cannot open the parameter database " + dir + "/" + FILE_NAME;
    return false;
  }
  return true;
}

void ParamsServer::close() { closeDB(); }

bool ParamsServer::init(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> db(dbLock_);
  // An open connection is closed before the new path is checked, so a failed init() leaves the
  // store closed and does not fall back to the old file. closeLocked() is used because dbLock_ is
  // already held here and a std::mutex cannot be locked twice by one thread.
  if (opened_) closeLocked();
  if (!utils::filesystem::pathExists(path)) {
    QLM_PARAM_LOG_TEXT(error, "qlm::ParamsServer::init",
                       "Open paramserver database error: path " + path + " not exists");
    return false;
  }
  try {
    const std::string file = path + "/" + name;
    // The connection is built in a local pointer. If the constructor throws, database_ stays null
    // and opened_ stays false, so the members never describe a half-opened store.
    auto database = std::make_unique<SQLite::Database>(
        file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
    database->tryExec("PRAGMA synchronous = NORMAL;");
    database->tryExec("PRAGMA journal_mode = WAL;");
    database_ = std::move(database);
    databasePath_ = file;
    opened_ = true;
    return true;
  } catch (const std::exception& e) {
    QLM_PARAM_LOG_TEXT(error, "qlm::ParamsServer::init",
                       "Open paramserver database " + name + " error: " + e.what());
    return false;
  }
}

// The caller must hold dbLock_. Returns false when nothing was open, so closing twice is harmless.
bool ParamsServer::closeLocked() {
  if (!opened_ || !database_) return false;
  // Every statement of this store is finalised when its scope ends, so the
  // connection has nothing open that would keep it from closing.
  database_.reset();
  databasePath_.clear();
  opened_ = false;
  return true;
}

bool ParamsServer::closeDB() {
  std::lock_guard<std::mutex> db(dbLock_);
  return closeLocked();
}

bool ParamsServer::isOpen() const { return opened_; }

// Null while the store is closed. The pointer is owned by the server and ends with the next close
// or init(), so take lockDB() first and keep it for as long as the pointer is in use.
SQLite::Database* ParamsServer::DB() const { return database_.get(); }

// The lock moves to the caller and is released when the returned object goes out of scope. A
// thread holding it must not call open(), close() or init(), which wait for the same mutex.
std::unique_lock<std::mutex> ParamsServer::lockDB() const { return std::unique_lock<std::mutex>(dbLock_); }

// The registry keeps the bare pointer and does not own the set, so whoever registers a set must
// remove it before destroying it. emplace() leaves an existing entry alone: a second set under the
// same name gets false and the first stays.
bool ParamsServer::insert(const std::string& name, Params* set) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  return sets_.emplace(name, set).second;
}

bool ParamsServer::insert(Params* set) { return set && insert(set->pluginName(), set); }

// Replaces the set of a name already registered and never adds one, the reverse of insert().
bool ParamsServer::update(const std::string& name, Params* set) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = sets_.find(name);
  if (it == sets_.end()) return false;
  it->second = set;
  return true;
}

bool ParamsServer::remove(const std::string& name) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  return sets_.erase(name) > 0;
}

bool ParamsServer::remove(Params* set) { return set && remove(set->pluginName()); }

Params* ParamsServer::find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = sets_.find(name);
  return it == sets_.end() ? nullptr : it->second;
}

uint64_t ParamsServer::size() const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return sets_.size();
}

// Clears the registry; it is not a test for emptiness. The sets themselves live on with their
// owners.
void ParamsServer::empty() {
  std::unique_lock<std::shared_mutex> guard(lock_);
  sets_.clear();
}

// With an empty plug-in name every registered set is asked for all its values and `key` is
// ignored. Otherwise only the named set is asked. Members of `out` that already hold something are
// left as they are.
bool ParamsServer::getJson(const std::string& plugin, const std::string& key, nlohmann::json& out,
                           std::string& error) const {
  std::shared_lock<std::shared_mutex> guard(lock_);
  try {
    if (plugin.empty()) {
      for (const auto& entry : sets_) {
        if (!entry.second) continue;
        // Looking at the member creates it as null when absent.
        if (!out[entry.first].is_null()) continue;
        if (!entry.second->getJson(std::string(), out, error)) return false;
      }
      return true;
    }
    auto it = sets_.find(plugin);
    // An unknown plug-in counts as success. The test comes before out[plugin], which would
    // otherwise add a null member for a name that does not exist.
    if (it == sets_.end() || !it->second) return true;
    if (!out[plugin].is_null()) return true;
    return it->second->getJson(key, out, error);
  } catch (const std::exception& e) {
    // out is neither null nor an object.
    error = e.what();
    return false;
  }
}

// Stops at the first set that fails, with that set's reason in `error`; sets visited earlier stay
// reloaded. The registry is locked exclusively throughout, so no set can be unregistered
// meanwhile, and a set's reload must not call back into the registry on this thread.
bool ParamsServer::reload(std::string& error) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  for (const auto& entry : sets_) {
    if (entry.second && !entry.second->reload(error)) return false;
  }
  return true;
}

bool ParamsServer::reload(const std::string& plugin, std::string& error) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = sets_.find(plugin);
  if (it == sets_.end() || !it->second) {
    error = NOT_FOUND;
    return false;
  }
  return it->second->reload(error);
}

bool ParamsServer::reload(const std::string& plugin, const std::string& key, std::string& error) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = sets_.find(plugin);
  if (it == sets_.end() || !it->second) {
    error = NOT_FOUND;
    return false;
  }
  // The key is checked first so that the two failures read differently: an unknown plug-in gives
  // NOT_FOUND, an unknown key in a known set gives RELOAD_KEY_FAILED.
  if (!it->second->find(key)) {
    error = RELOAD_KEY_FAILED;
    return false;
  }
  return it->second->reload(key, error);
}

bool ParamsServer::save(const std::string& plugin, std::string& error) {
  std::unique_lock<std::shared_mutex> guard(lock_);
  auto it = sets_.find(plugin);
  if (it == sets_.end() || !it->second) {
    error = NOT_FOUND;
    return false;
  }
  return it->second->save(error);
}

}  // namespace qlm
