// Events: Lua functions run on the thread pool when a plug-in fires them.
#include "core/event.h"

#include <exception>

#include "core/lua_lock.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

namespace qlm {
namespace core {

namespace {
constexpr uint16_t kEventFailedCode = 50002;

// Creates a Lua thread and anchors it in the globals under `key` (replacing
// what was there, which the collector may then take).
lua_State* newAnchoredThread(lua_State* L, const std::string& key) {
  if (!L) return nullptr;
  lua::LuaLockGuard lock;
  lua_State* thread = lua_newthread(L);
  lua_pushlstring(L, key.data(), key.size());
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
  return thread;
}
}  // namespace

Event::Event(std::string plugin, std::string name, lua_State* L)
    : plugin_(std::move(plugin)), name_(std::move(name)), L_(L) {
  newAnchoredThread(L_, globalKey());
  QLM_LOG(info, "Event", name_, plugin_, "create");
}

std::string Event::globalKey() const { return plugin_ + "#" + name_ + "@qlm_event"; }

void Event::bind(const std::string& function) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (function_.empty()) {
    function_ = function;
    return;
  }
  QLM_LOG(warning, "Event", name_, plugin_, "event has been bound to" + function_);
}

void Event::unbind(const std::string&) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (!function_.empty()) {
    function_.clear();
    return;
  }
  QLM_LOG(warning, "Event", name_, plugin_, "event has not been bound");
}

std::string Event::boundFunction() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return function_;
}

void Event::fire() {
  std::lock_guard<std::mutex> bindLock(bindMutex_);
  if (function_.empty()) return;
  QLM_LOG(info, "Event", name_, plugin_);
  bool startDrain = false;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    pending_.push_back(function_);
    if (!draining_) draining_ = startDrain = true;
  }
  if (!startDrain) return;  // the running pool job will pick it up
  try {
    utils::ThreadPool::Instance()->enqueue([this] { drainQueue(); });
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    pending_.clear();
    draining_ = false;
    QLM_LOG(error, "Event", name_, plugin_, std::string("can not queue the event run: ") + e.what());
  }
}

// One pool job per event works through its queued runs in order, so runs of
// one event never overlap and keep their firing order.
void Event::drainQueue() {
  for (;;) {
    std::string function;
    {
      std::lock_guard<std::mutex> queueLock(queueMutex_);
      if (pending_.empty()) {
        draining_ = false;
        return;
      }
      function = std::move(pending_.front());
      pending_.pop_front();
    }
    try {
      doEventFunc(function);
    } catch (const std::exception& e) {
      QLM_LOG(error, "Event", name_, plugin_, std::string("event run failed: ") + e.what());
    } catch (...) {
      QLM_LOG(error, "Event", name_, plugin_, "event run failed");
    }
  }
}

void Event::doEventFunc(const std::string& function) {
  if (!L_) {
    QLM_LOG(error, "Event", name_, plugin_, "event has no Lua state (created before setLuaState)");
    return;
  }
  std::lock_guard<std::mutex> runLock(runMutex_);
  std::string error;
  bool failed = false;
  {
    lua::LuaLockGuard lock;
    // A fresh coroutine for every run: one that ended in an error is dead,
    // and reusing it would make every later run fail.
    const std::string key = globalKey();
    lua_State* co = lua_newthread(L_);
    lua_pushlstring(L_, key.data(), key.size());
    lua_insert(L_, -2);
    lua_rawset(L_, LUA_GLOBALSINDEX);  // anchored until the next run replaces it

    lua_pushlstring(co, function.data(), function.size());
    lua_rawget(co, LUA_GLOBALSINDEX);
    const int status = lua_resume(co, 0);
    if (status != 0) {
      failed = true;
      if (status == LUA_YIELD) {
        error = "event function yielded";
      } else if (lua_type(co, -1) == LUA_TSTRING || lua_type(co, -1) == LUA_TNUMBER) {
        size_t length = 0;
        const char* text = lua_tolstring(co, -1, &length);
        error.assign(text, length);
      }
    }
    lua_settop(co, 0);
  }
  if (failed) {
    QLM_LOG_TEXT(fatal, "Run event function error: " + error);
    ErrorCodes::Instance()->setFatal(kEventFailedCode, "");
  }
}

Delegate::Delegate(std::string plugin, std::string name, lua_State* L)
    : plugin_(std::move(plugin)), name_(std::move(name)), L_(L) {
  newAnchoredThread(L_, plugin_ + "#" + name_ + "@qlm_delegate");
  QLM_LOG(info, "Delegate", name_, plugin_, "create");
}

void Delegate::bind(const std::string& function) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (function_.empty()) {
    function_ = function;
    return;
  }
  QLM_LOG(warning, "Delegate", name_, plugin_, "delegate has been bound to" + function_);
}

void Delegate::unbind(const std::string&) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (!function_.empty()) {
    function_.clear();
    return;
  }
  QLM_LOG(warning, "Delegate", name_, plugin_, "delegate has not been bound");
}

bool Delegate::delegateFuncExists() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return !function_.empty();
}

std::string Delegate::boundFunction() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return function_;
}

}  // namespace core
}  // namespace qlm
