// Small helpers on the Lua 5.1 C API: pushing C++ values onto a Lua stack,
// new Lua threads of the shared state, and running a global Lua function.
// Callers hold the Lua lock (lua_lock.h) around pushes and thread work;
// executeLuaFunc takes it itself.
//
// Every thread of the process that runs Lua code does so on a Lua thread
// (stack) of its own: C functions called from Lua let the Lua lock go while
// they wait (services, sleeps, loading plug-ins), and another thread's call
// landing on the same stack meanwhile would return into foreign frames.
// The shared state's main stack belongs to the script thread; other threads
// only make short, balanced, protected changes on it, such as creating a
// thread with the helpers below.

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

// The text of the Lua error value at `index` (a string or a number; else
// "unknown error"), read without allocating in Lua.
QLM_CORE_API std::string errorText(lua_State* L, int index);

// A new Lua thread of L's state, kept from the collector in the globals
// under `key` (replacing what was there), with the global function
// `function` pushed onto it when one is named. Null when Lua has no memory
// for it. Never raises a Lua error, so it is safe inside a Lua call and
// while C++ objects live. Call with the Lua lock held.
QLM_CORE_API lua_State* newAnchoredThread(lua_State* L, const std::string& key, const char* function = nullptr);

// A fresh Lua thread of L's state for one call, kept from the collector
// while the object lives (anchored in the registry), with the global
// function `function` on its stack (nil when there is none). Construct and
// destroy with the Lua lock held; neither raises a Lua error.
class QLM_CORE_API CallThread {
 public:
  CallThread(lua_State* L, const std::string& function);
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;
  // Null when Lua had no memory for the thread.
  lua_State* get() const { return thread_; }

 private:
  lua_State* L_;
  lua_State* thread_ = nullptr;
};

// Runs the global Lua function `name` without arguments, under the Lua
// lock, on a fresh Lua thread (protected call). False, with the reason
// logged, when it is missing or raises an error.
QLM_CORE_API bool executeLuaFunc(lua_State* L, const std::string& name);

// Runs global Lua functions of one state by name (executeLuaFunc).
class QLM_CORE_API LuaReader {
 public:
  explicit LuaReader(lua_State* L) : L_(L) {}
  void runLuaFunc(const char* name);

 private:
  lua_State* L_;
};

}  // namespace lua
}  // namespace qlm
