// Pushing C++ values onto a Lua stack; new Lua threads; running a global
// Lua function.
#include "core/lua_stack.h"

#include <cstdio>

#include "core/lua_lock.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace lua {

// Moves C++ values onto a Lua stack and runs global Lua functions on threads of their own. A new
// Lua thread must be anchored or the collector may free it: newAnchoredThread keeps it under a
// global key, CallThread in the registry until its destructor. Both go through makeThread in a
// protected call, so running out of memory comes back as a null thread. executeLuaFunc joins these
// steps under the Lua lock and logs a failure afterwards.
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
// Where lua_Number is a double, as it is by default, integers beyond 2^53 are rounded:
// 9007199254740993 reaches Lua as 9007199254740992.
void pushLuaStackTraits(lua_State* L, long long value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, unsigned long long value) {
  lua_pushnumber(L, static_cast<lua_Number>(value));
}
void pushLuaStackTraits(lua_State* L, float value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, double value) { lua_pushnumber(L, static_cast<lua_Number>(value)); }
void pushLuaStackTraits(lua_State* L, const std::string& value) { lua_pushlstring(L, value.data(), value.size()); }
// A null pointer becomes nil. The text ends at its first zero byte here, while the std::string
// overload passes the length and keeps such bytes.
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
    // Lua arrays start at 1, so {"a", "b"} becomes t[1] = "a", t[2] = "b". The table lies at -2
    // because the text is on top, and rawseti pops the text.
    lua_rawseti(L, -2, index++);
  }
}

namespace {

// What the protected thread maker is asked to do.
struct ThreadRequest {
  const std::string* key = nullptr;  // global key; null: the registry, keyed by the thread
  const char* function = nullptr;    // pushed onto the new thread when set
  lua_State* thread = nullptr;       // the result, set once it is anchored
};

// Runs under lua_cpcall: a memory error ends here, not in a caller's frame.
int makeThread(lua_State* L) {
  auto* request = static_cast<ThreadRequest*>(lua_touserdata(L, 1));
  lua_State* thread = lua_newthread(L);
  if (request->key) {
    lua_pushlstring(L, request->key->data(), request->key->size());
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
  } else {
    lua_pushlightuserdata(L, thread);
    lua_pushvalue(L, -2);
    lua_rawset(L, LUA_REGISTRYINDEX);
  }
  // Set only once the thread is anchored, and before the steps below that can still raise. After a
  // failure, a non-null thread therefore tells the caller that there is an anchor to remove.
  request->thread = thread;
  if (request->function) {
    lua_pushstring(L, request->function);
    lua_rawget(L, LUA_GLOBALSINDEX);
    lua_xmove(L, thread, 1);
  }
  return 0;
}

int releaseThread(lua_State* L) {
  lua_pushlightuserdata(L, lua_touserdata(L, 1));
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return 0;
}

// Runs f protected on L and drops its error message; true on success.
bool runProtected(lua_State* L, lua_CFunction f, void* data) {
  if (lua_cpcall(L, f, data) == 0) return true;
  lua_pop(L, 1);
  return false;
}

}  // namespace

std::string errorText(lua_State* L, int index) {
  // The type is tested first because lua_tolstring would turn a number on the stack into a string
  // in place.
  if (lua_type(L, index) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, index, &length);
    return std::string(text, length);
  }
  if (lua_type(L, index) == LUA_TNUMBER) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.14g", static_cast<double>(lua_tonumber(L, index)));
    return buffer;
  }
  return "unknown error";
}

lua_State* newAnchoredThread(lua_State* L, const std::string& key, const char* function) {
  if (!L) return nullptr;
  ThreadRequest request;
  request.key = &key;
  request.function = function;
  if (!runProtected(L, makeThread, &request)) return nullptr;
  return request.thread;
}

CallThread::CallThread(lua_State* L, const std::string& function) : L_(L) {
  if (!L_) return;
  ThreadRequest request;
  request.function = function.c_str();
  if (runProtected(L_, makeThread, &request)) {
    thread_ = request.thread;
  } else if (request.thread) {
    // makeThread failed after anchoring, for instance while pushing the function name. As thread_
    // is set only on success, the destructor would not remove this registry entry, so it is
    // removed here.
    runProtected(L_, releaseThread, request.thread);
  }
}

CallThread::~CallThread() {
  if (thread_) runProtected(L_, releaseThread, thread_);
}

bool executeLuaFunc(lua_State* L, const std::string& name) {
  if (!L) return false;
  std::string error;
  {
    // The lock is declared before the call thread, so the thread's registry entry is removed while
    // the lock is still held. The block ends before the error is logged.
    LuaLockGuard lock;
    CallThread call(L, name);
    lua_State* thread = call.get();
    if (!thread) {
      error = "Lua function " + name + " failed: not enough memory";
    } else if (!lua_isfunction(thread, -1)) {
      error = "Lua function " + name + " not found";
    } else if (lua_pcall(thread, 0, 0, 0) != 0) {
      error = "Lua function " + name + " failed: " + errorText(thread, -1);
    }
    if (thread) lua_settop(thread, 0);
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
