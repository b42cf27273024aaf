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

int serviceThunk(lua_State* L) {
  auto* service = static_cast<BaseService*>(lua_touserdata(L, lua_upvalueindex(1)));
  int results = -1;
  try {
    results = service ? callServiceFromLua(L, service) : 0;
  } catch (...) {
    // Nothing may cross the Lua frame; what remains here is an allocation
    // failure while building the arguments or the message.
    lua_pushliteral(L, "service call failed");
    results = -1;
  }
  if (results < 0) return lua_error(L);
  return results;
}

}  // namespace

void pushServiceFunction(lua_State* L, BaseService* service) {
  lua_pushlightuserdata(L, service);
  const std::string name = service ? service->getServiceName() : std::string();
  lua_pushlstring(L, name.data(), name.size());
  lua_pushcclosure(L, serviceThunk, 2);
}

void exposePlugin(lua_State* L, int tableIndex, const std::string& name, NPlugin* plugin) {
  if (!plugin) return;
  if (L) {
    const int table = tableIndex < 0 && tableIndex > LUA_REGISTRYINDEX ? lua_gettop(L) + tableIndex + 1 : tableIndex;
    if (lua_istable(L, table)) {
      for (const std::string& service : plugin->serviceNames()) {
        lua_pushlstring(L, service.data(), service.size());
        pushServiceFunction(L, plugin->findService(service));
        lua_rawset(L, table);
      }
    }
  }
  ServiceRegistry::instance().publish(name, plugin);
}

}  // namespace core
}  // namespace qlm
