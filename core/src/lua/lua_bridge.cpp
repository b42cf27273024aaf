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

// Does the whole call with C++ objects alive; returns the number of results,
// or -1 with the error message pushed when the call failed. Lua errors are
// raised only by the caller, after every C++ object here is gone.
int callServiceFromLua(lua_State* L, BaseService* service) {
  std::vector<ServiceValue> args;
  const size_t arity = service->arity();
  args.reserve(arity);
  for (size_t i = 1; i <= arity; ++i) args.push_back(readLuaValue(L, static_cast<int>(i)));

  ServiceValue result;
  std::string error;
  {
    // The plug-in's C++ code runs without the Lua lock, so it may wait for
    // its own locks while other threads use Lua.
    lua::LuaUnlockGuard unlocked;
    try {
      result = service->invoke(args);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "exception";
    } catch (...) {
      error = "unknown exception";
    }
  }
  if (!error.empty()) {
    const std::string name = service->getServiceName();
    QLM_LOG(error, "Service", name, error);
    const std::string message = "service " + name + " failed: " + error;
    lua_pushlstring(L, message.data(), message.size());
    return -1;
  }
  return pushServiceValue(L, result);
}

std::string upvalueText(lua_State* L, int index) {
  size_t length = 0;
  const char* data = lua_tolstring(L, lua_upvalueindex(index), &length);
  return data ? std::string(data, length) : std::string();
}

// Looks the service up in the registry by the closure's lookup key and
// service name, then calls it; failures become Lua errors naming the
// plug-in as the scripts know it.
int callByName(lua_State* L) {
  const std::string key = upvalueText(L, 1);
  const std::string name = upvalueText(L, 2);
  const std::string shown = upvalueText(L, 3);
  BaseService* service = nullptr;
  switch (ServiceRegistry::instance().find(key, name, service)) {
    case ServiceLookup::Found: return callServiceFromLua(L, service);
    case ServiceLookup::NoPlugin: {
      const std::string message = "plugin " + shown + " is invalid";
      lua_pushlstring(L, message.data(), message.size());
      return -1;
    }
    case ServiceLookup::NoService: break;
  }
  const std::string message = "plugin " + shown + " does not have the service " + name;
  lua_pushlstring(L, message.data(), message.size());
  return -1;
}

int serviceThunk(lua_State* L) {
  int results = -1;
  try {
    results = callByName(L);
  } catch (...) {
    // Nothing may cross the Lua frame; what remains here is an allocation
    // failure while building the arguments or the message.
    lua_pushliteral(L, "service call failed");
    results = -1;
  }
  if (results < 0) return lua_error(L);  // every C++ object above is gone by now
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
