// Pushing C++ values onto a Lua stack; running a global Lua function.
#include "core/lua_stack.h"

#include "core/lua_lock.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace lua {

void pushLuaStackTraits(lua_State* L, bool value) { lua_pushboolean(L, value ? 1 : 0); }
void pushLuaStackTraits(lua_State* L, char value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, signed char value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned char value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, short value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned short value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, int value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned int value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, long value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned long value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, long long value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned long long value) {
  lua_pushnumber(L, static_cast<lua_Number>(value));
}
void pushLuaStackTraits(lua_State* L, float value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, double value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, const std::string& value) { lua_pushlstring(L, value.data(), value.size()); }
void pushLuaStackTraits(lua_State* L, const char* value) {
  if (value)
    lua_pushstring(L, value);
  else
    lua_pushnil(L);
}
void pushLuaStackTraits(lua_State* L, const std::vector<std::string>& value) {
  lua_createtable(L, static_cast<int>(value.size()), 0);
  int index = 1;
  for (const std::string& text : value) {
    lua_pushlstring(L, text.data(), text.size());
    lua_rawseti(L, -2, index++);
  }
}

bool executeLuaFunc(lua_State* L, const std::string& name) {
  if (!L) return false;
  std::string error;
  {
    LuaLockGuard lock;
    const int top = lua_gettop(L);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, LUA_GLOBALSINDEX);
    if (!lua_isfunction(L, -1)) {
      error = "Lua function " + name + " not found";
    } else if (lua_pcall(L, 0, 0, 0) != 0) {
      const char* message = lua_tostring(L, -1);
      error = "Lua function " + name + " failed: " + (message ? message : "unknown error");
    }
    lua_settop(L, top);
  }
  if (error.empty()) return true;
  QLM_LOG_TEXT(error, error);
  return false;
}

void LuaReader::runLuaFunc(const char* name) {
  if (name) executeLuaFunc(L_, name);
}

}  // namespace lua
}  // namespace qlm
