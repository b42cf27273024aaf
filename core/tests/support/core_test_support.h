// Shared helpers of the framework's tests: a Lua state set up the way the
// host sets it up and a host-like set-up of plug-in objects; temporary
// folders and polling come from the shared test support.
#pragma once

#include <atomic>
#include <cstdlib>
#include <string>

#include <lua.hpp>

#include "core/lua_bridge.h"
#include "core/lua_lock.h"
#include "core/nplugin.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace core_test {

// The shared temporary folder and polling, under the names these tests use.
using qlm_test::TempDir;
using qlm_test::waitUntil;

// The one Lua state of a test, with the standard libraries and an empty
// global table `qlm`, as the host builds it. Its allocator can be told to
// refuse memory, so a test can raise Lua's memory error at a chosen point.
class LuaState {
 public:
  LuaState() : L_(lua_newstate(allocate, this)) {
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

  // While set, every allocation that needs more memory fails.
  void failAllocations(bool fail) { failing_.store(fail); }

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
  static void* allocate(void* self, void* block, size_t oldSize, size_t size) {
    if (size == 0) {
      std::free(block);
      return nullptr;
    }
    // Lua relies on a shrinking block never failing.
    if (size > oldSize && static_cast<LuaState*>(self)->failing_.load()) return nullptr;
    return std::realloc(block, size);
  }

  std::atomic<bool> failing_{false};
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
