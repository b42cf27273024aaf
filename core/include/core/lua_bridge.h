// What the host's Lua module builds on.
//
// The host owns the one Lua state. It is expected to:
//  - hold the Lua lock (lua_lock.h) whenever it runs Lua: scripts, its own
//    C functions, table set-up; its qlm.sleep releases the lock while it
//    sleeps (LuaUnlockGuard), so event runs and other threads get their turn;
//  - after creating and setting up a plug-in for getPlugin(name), call
//    exposePlugin(L, tableIndex, name, plugin) with the plug-in's Lua table:
//    each service becomes a function field of the table, and the plug-in
//    becomes reachable by callService under `name`;
//  - bind script functions to events and delegates by storing the function
//    in the globals and calling NPlugin::bindEvent / bindDelegate with the
//    global's name (Event and Delegate in event.h run and query them).
//
// A service function in Lua finds its service through the same registry as
// callService from C++. It reads its arguments under the lock,
// releases the lock while the plug-in's C++ code runs, and takes it back to
// push the result. A C++ exception never crosses into Lua: it becomes a Lua
// error with the exception's text.
#pragma once

#include <string>

#include <lua.hpp>

#include "core/export.h"

namespace qlm {
namespace core {

class NPlugin;

// Puts a function for each of the plug-in's services into the table at
// `tableIndex`, keyed by service name, and publishes the plug-in under
// `name` in the ServiceRegistry. Call with the Lua lock held.
QLM_CORE_API void exposePlugin(lua_State* L, int tableIndex, const std::string& name, NPlugin* plugin);

// Pushes a Lua function that calls the service `service` of the plug-in
// published as `plugin` (looked up in the ServiceRegistry on every call).
QLM_CORE_API void pushServiceFunction(lua_State* L, const std::string& plugin, const std::string& service);
// The same, looked up under `key` and named `shownName` in error texts.
QLM_CORE_API void pushServiceFunction(lua_State* L, const std::string& key, const std::string& service,
                                      const std::string& shownName);
// The registry key under which exposePlugin also publishes one plug-in
// object, so the functions of its own Lua table always reach it.
QLM_CORE_API std::string instanceKey(const NPlugin* plugin);

}  // namespace core
}  // namespace qlm
