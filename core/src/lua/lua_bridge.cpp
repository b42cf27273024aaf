// Service functions in Lua and the exposure of a plug-in's services.
#include "core/lua_bridge.h"

#include <exception>
#include <vector>

#include "core/lua_lock.h"
#include "core/nplugin.h"
#include "core/service.h"
#include "core/service_registry.h"
#include "core/service_value.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {

// What a call hands to Lua: its result, or the message of its failure.
struct Outcome {
  ServiceValue result;
  std::string error;  // empty when the call succeeded
};

// Pushes the outcome as the call's results (or its error message). Run
// protected, so a memory error of Lua ends in the caller's lua_pcall and
// not across the caller's C++ objects.
int pushOutcome(lua_State* L) {
  const auto* outcome = static_cast<const Outcome*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  if (!outcome->error.empty()) {
    lua_pushlstring(L, outcome->error.data(), outcome->error.size());
    return 1;
  }
  return pushServiceValue(L, outcome->result);
}

std::string upvalueText(lua_State* L, int index) {
  size_t length = 0;
  const char* data = lua_tolstring(L, lua_upvalueindex(index), &length);
  return data ? std::string(data, length) : std::string();
}

// Calls the service with the call's arguments (stack positions 1 to
// `arguments`); the plug-in's C++ code runs without the Lua lock, so it may
// wait for its own locks while other threads use Lua.
void invokeService(lua_State* L, int arguments, BaseService* service, Outcome& outcome) {
  std::vector<ServiceValue> args;
  const int arity = static_cast<int>(service->arity());
  args.reserve(static_cast<size_t>(arity));
  for (int i = 1; i <= arity; ++i) args.push_back(i <= arguments ? readLuaValue(L, i) : ServiceValue());
  lua::LuaUnlockGuard unlocked;
  try {
    outcome.result = service->invoke(args);
  } catch (const std::exception& e) {
    outcome.error = e.what();
    if (outcome.error.empty()) outcome.error = "exception";
  } catch (...) {
    outcome.error = "unknown exception";
  }
  if (!outcome.error.empty()) {
    const std::string name = service->getServiceName();
    QLM_LOG(error, "Service", name, outcome.error);
    outcome.error = "service " + name + " failed: " + outcome.error;
  }
}

// Looks the service up in the registry by the closure's lookup key and
// service name and calls it; failures name the plug-in as the scripts know
// it. The outcome is pushed by `pusher` (a function at that stack index)
// in a protected call; its status is returned, and the results (or the
// error message) are on top of the stack.
int callByName(lua_State* L, int arguments, int pusher, int& results) {
  Outcome outcome;
  try {
    const std::string key = upvalueText(L, 1);
    const std::string name = upvalueText(L, 2);
    const std::string shown = upvalueText(L, 3);
    BaseService* service = nullptr;
    switch (ServiceRegistry::instance().find(key, name, service)) {
      case ServiceLookup::Found: invokeService(L, arguments, service, outcome); break;
      case ServiceLookup::NoPlugin: outcome.error = "plugin " + shown + " is invalid"; break;
      case ServiceLookup::NoService: outcome.error = "plugin " + shown + " does not have the service " + name; break;
    }
  } catch (...) {
    outcome.result = ServiceValue::none();
    outcome.error = "service call failed";
  }
  const int top = lua_gettop(L);
  lua_pushvalue(L, pusher);
  lua_pushlightuserdata(L, &outcome);
  const int status = lua_pcall(L, 1, LUA_MULTRET, 0);
  results = lua_gettop(L) - top;
  return status != 0 || !outcome.error.empty() ? -1 : 0;
}

// The native function of every service closure. Lua errors are raised here
// only, after every C++ object of the call is gone.
int serviceThunk(lua_State* L) {
  const int arguments = lua_gettop(L);
  lua_pushcfunction(L, pushOutcome);  // may raise: nothing of C++ lives yet
  int results = 0;
  if (callByName(L, arguments, arguments + 1, results) < 0) return lua_error(L);
  return results;
}

}  // namespace

void pushServiceFunction(lua_State* L, const std::string& plugin, const std::string& service) {
  pushServiceFunction(L, plugin, service, plugin);
}

void pushServiceFunction(lua_State* L, const std::string& key, const std::string& service,
                         const std::string& shownName) {
  lua_pushlstring(L, key.data(), key.size());
  lua_pushlstring(L, service.data(), service.size());
  lua_pushlstring(L, shownName.data(), shownName.size());
  lua_pushcclosure(L, serviceThunk, 3);
}

std::string instanceKey(const NPlugin* plugin) {
  // Not a valid plug-in name, so it never clashes with a published one.
  return plugin ? plugin->name() + "#instance" : std::string();
}

void exposePlugin(lua_State* L, int tableIndex, const std::string& name, NPlugin* plugin) {
  if (!plugin) return;
  if (L) {
    const int table = tableIndex < 0 && tableIndex > LUA_REGISTRYINDEX ? lua_gettop(L) + tableIndex + 1 : tableIndex;
    if (lua_istable(L, table)) {
      // The table's functions call this very object, also after a later
      // instance has been published under the same name.
      const std::string key = instanceKey(plugin);
      for (const std::string& service : plugin->serviceNames()) {
        lua_pushlstring(L, service.data(), service.size());
        pushServiceFunction(L, key, service, name);
        lua_rawset(L, table);
      }
    }
  }
  ServiceRegistry::instance().publish(instanceKey(plugin), plugin);
  ServiceRegistry::instance().publish(name, plugin);
}

}  // namespace core
}  // namespace qlm
