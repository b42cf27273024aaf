// Small helpers on the Lua 5.1 C API: pushing C++ values onto a Lua stack,
// and running a global Lua function. Callers hold the Lua lock (lua_lock.h)
// around pushes; executeLuaFunc takes it itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <lua.hpp>

#include "core/export.h"

namespace qlm {
namespace lua {

// Pushes one value: booleans as Lua booleans, every number as a Lua number,
// texts as Lua strings of their exact bytes, a list of texts as an array
// table {1 = first, 2 = second, ...}.
QLM_CORE_API void pushLuaStackTraits(lua_State* L, bool value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, char value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, signed char value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, unsigned char value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, short value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, unsigned short value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, int value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, unsigned int value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, long value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, unsigned long value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, long long value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, unsigned long long value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, float value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, double value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, const std::string& value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, const char* value);
QLM_CORE_API void pushLuaStackTraits(lua_State* L, const std::vector<std::string>& value);

// Runs the global Lua function `name` without arguments (protected call,
// under the Lua lock). False, with the reason logged, when it is missing or
// raises an error.
QLM_CORE_API bool executeLuaFunc(lua_State* L, const std::string& name);

// Runs global Lua functions of one state by name.
class QLM_CORE_API LuaReader {
 public:
  explicit LuaReader(lua_State* L) : L_(L) {}
  void runLuaFunc(const char* name);

 private:
  lua_State* L_;
};

}  // namespace lua
}  // namespace qlm
