// The host's Lua state (see lua_module.h).
#include "lua_module.h"

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/lua_lock.h"
#include "core/lua_stack.h"
#include "host_log.h"

// Takes one Lua state through its life: the constructor fills it, InitQLMConfigTable turns the
// host's options into a global table, and RunScript executes files that see both. The option table
// has to be built before a script that reads it runs. The stages share L, and when the state could
// not be created the later ones return without touching it.
extern "C" int luaopen_cjson(lua_State* L);

namespace qlm {
namespace host {

namespace {

const char kConfigTable[] = "qlmConfig";

// Pushes an option value of one of the supported types; false otherwise.
template <typename T>
bool pushIf(lua_State* L, const boost::any& value) {
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The type must match
  // exactly; an int is not found as a double.
  const T* typed = boost::any_cast<T>(&value);
  if (!typed) return false;
  qlm::lua::pushLuaStackTraits(L, *typed);
  return true;
}

// Stops at the first matching type, so one value is pushed, or none when it returns false.
bool pushOption(lua_State* L, const boost::any& value) {
  return pushIf<bool>(L, value) || pushIf<unsigned char>(L, value) || pushIf<unsigned short>(L, value) ||
         pushIf<unsigned int>(L, value) || pushIf<uint64_t>(L, value) || pushIf<char>(L, value) ||
         pushIf<short>(L, value) || pushIf<int>(L, value) || pushIf<int64_t>(L, value) ||
         pushIf<float>(L, value) || pushIf<double>(L, value) || pushIf<std::string>(L, value) ||
         pushIf<std::vector<std::string>>(L, value);
}

std::string topText(lua_State* L) {
  // The text is copied because Lua owns it and RunScript clears the stack afterwards.
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  return text ? std::string(text, length) : std::string("(error object is not a string)");
}

}  // namespace

NLuaModule* NLuaModule::Instance() {
  static NLuaModule module;
  return &module;
}

NLuaModule::NLuaModule() {
  qlm::lua::LuaLockGuard lock;
  L = luaL_newstate();
  if (!L) return;
  lua_checkstack(L, 1000);
  luaL_openlibs(L);
  installTaskApi(L);
  installPluginApi(L);
  // cjson as a global, and among the loaded modules so require finds it.
  lua_pushcfunction(L, luaopen_cjson);
  lua_pushstring(L, "cjson");
  lua_call(L, 1, 1);
  lua_setglobal(L, "cjson");
}

NLuaModule::~NLuaModule() {
  qlm::lua::LuaLockGuard lock;
  if (L) lua_close(L);
  L = nullptr;
}

void NLuaModule::InitQLMConfigTable(const boost::program_options::variables_map& options) {
  if (!L) return;
  qlm::lua::LuaLockGuard lock;
  lua_newtable(L);
  for (const auto& entry : options) {
    const boost::any& value = entry.second.value();
    // lua_rawset expects the key below the value, so the key goes first. If no value follows, the
    // key alone is popped and the table is on top again.
    lua_pushlstring(L, entry.first.data(), entry.first.size());
    if (!value.empty() && pushOption(L, value)) {
      lua_rawset(L, -3);
    } else {
      lua_pop(L, 1);
      QLM_HOST_TEXT(warning, "NLuaModule::InitQLMConfigTable",
                    std::string("unsupport qlm.cfg value type: ") + value.type().name());
    }
  }
  lua_setglobal(L, kConfigTable);
}

bool NLuaModule::RunScript(const char* path) {
  // luaL_loadfile would read standard input if given a null path.
  const std::string file = path ? path : "";
  if (!L) {
    QLM_HOST_TEXT(error, "NLuaModule::RunScript", "Error to load lua script file (" + file + "): no Lua state");
    return false;
  }
  // Declared outside the locked block, so the message is logged after the Lua lock is released.
  std::string error;
  {
    qlm::lua::LuaLockGuard lock;
    if (luaL_loadfile(L, file.c_str()) != 0) {
      error = "Error to load lua script file (" + file + "): " + topText(L);
    } else if (lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      error = "Error to run lua script file (" + file + "): " + topText(L);
    }
    // Results and error messages are not kept on the stack: the module runs
    // several scripts and the stack must not grow with each.
    lua_settop(L, 0);
  }
  if (error.empty()) return true;
  QLM_HOST_TEXT(error, "NLuaModule::RunScript", error);
  return false;
}

}  // namespace host
}  // namespace qlm
