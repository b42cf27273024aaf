// Shared helpers of the framework's tests: temporary folders, polling with
// a deadline, a Lua state set up the way the host sets it up, and a host-
// like set-up of plug-in objects.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <lua.hpp>

#include "core/lua_bridge.h"
#include "core/lua_lock.h"
#include "core/nplugin.h"

namespace core_test {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qlm_core_test_XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls `condition` until it holds or `timeout` passes.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// The one Lua state of a test, with the standard libraries and an empty
// global table `qlm`, as the host builds it.
class LuaState {
 public:
  LuaState() : L_(luaL_newstate()) {
    qlm::lua::LuaLockGuard lock;
    luaL_openlibs(L_);
    lua_newtable(L_);
    lua_setglobal(L_, "qlm");
  }
  ~LuaState() {
    qlm::lua::LuaLockGuard lock;
    lua_close(L_);
  }
  LuaState(const LuaState&) = delete;
  LuaState& operator=(const LuaState&) = delete;
  lua_State* get() const { return L_; }

  // Runs a chunk under the Lua lock; the error text, or empty on success.
  std::string run(const std::string& code) {
    qlm::lua::LuaLockGuard lock;
    std::string error;
    if (luaL_loadstring(L_, code.c_str()) != 0 || lua_pcall(L_, 0, 0, 0) != 0) {
      const char* text = lua_tostring(L_, -1);
      error = text ? text : "error";
      lua_pop(L_, 1);
    }
    return error;
  }

 private:
  lua_State* L_;
};

// Sets a plug-in object up as the host does for getPlugin(name): names,
// Lua state, set-up operations, then its Lua table qlm[name] with its
// services, and its entry in the service registry.
inline void setUpPlugin(qlm::core::NPlugin& plugin, const std::string& name, lua_State* L) {
  plugin.setName(name);
  plugin.setOriginalName(name);
  plugin.setLuaState(L);
  plugin.loadFromConfigFile();
  plugin.setSubscriberCallBack();
  qlm::lua::LuaLockGuard lock;
  lua_getglobal(L, "qlm");
  lua_newtable(L);
  qlm::core::exposePlugin(L, -1, name, &plugin);
  lua_setfield(L, -2, name.c_str());
  lua_pop(L, 1);
}

}  // namespace core_test
