// The scripts' plug-in API: qlm.getPlugin, qlm.sleep, qlm.initModel, the
// plug-in objects they return and the method handles read from them.
//
// A plug-in object is a table {plugin_name, plugin_object, <service>...}
// with metatable "lua_plugin_meta". Reading any other key gives a method
// handle (metatable "service_meta") whose call runs one of the built-in
// methods: connect, disconnect, bindEvent, unbindEvent, bindDelegate,
// unbindDelegate and start. Methods are called with a dot.
//
// Every function here is called by Lua code, which runs under the Lua lock
// taken by its entry point (RunScript, an event run, a service call), so
// they do not take it again: a Lua error leaves a C function by longjmp and
// would skip a guard's release. Long C++ work (setting a plug-in up,
// sleeping) runs with the lock released. C++ exceptions never cross into
// Lua, and Lua errors are raised only from the outer C function after every
// C++ object of the call is gone (the *Body helpers return -1 with the
// message pushed instead).
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "chasis/model.h"
#include "core/lua_bridge.h"
#include "core/lua_lock.h"
#include "core/nplugin.h"
#include "device_manager.h"
#include "host_log.h"
#include "lua_module.h"

namespace {

const char kPluginTableMeta[] = "lua_plugin_meta";
const char kPluginMeta[] = "plugin_meta";
const char kServiceMeta[] = "service_meta";
// Registry table: plug-in pointer (light userdata) -> its plug-in object, so
// a second getPlugin of a plug-in set up already returns the same object.
const char kPluginTables[] = "qlm_plugin_tables";
const char kNoSuchService[] = "plugin does not have this service";

// What a method handle holds (placed in the userdata, destroyed by __gc).
struct ServiceHandle {
  std::string method;
  qlm::core::NPlugin* plugin;
};

// The statement for a method name that is neither a built-in method nor a
// service, under the Function name "service_call" as operators know it.
void serviceCallMissing(const std::string& method, const std::string& plugin) {
  QLM_HOST_LOG(error, "service_call", qlm::formatLogArgs(std::string("Service"), method, plugin, kNoSuchService));
}

void pushPluginHolder(lua_State* L, qlm::core::NPlugin* plugin) {
  auto** holder = static_cast<qlm::core::NPlugin**>(lua_newuserdata(L, sizeof(qlm::core::NPlugin*)));
  *holder = plugin;
  luaL_getmetatable(L, kPluginMeta);
  lua_setmetatable(L, -2);
}

// Pushes the plug-in object remembered for `plugin`, or nil.
void pushRememberedTable(lua_State* L, qlm::core::NPlugin* plugin) {
  lua_getfield(L, LUA_REGISTRYINDEX, kPluginTables);
  lua_pushlightuserdata(L, plugin);
  lua_rawget(L, -2);
  lua_remove(L, -2);
}

void rememberTable(lua_State* L, qlm::core::NPlugin* plugin, int tableIndex) {
  lua_getfield(L, LUA_REGISTRYINDEX, kPluginTables);
  lua_pushlightuserdata(L, plugin);
  lua_pushvalue(L, tableIndex);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

// A script may have replaced the global `qlm`; the field is then not set
// (storing into a value that is not a table would corrupt the state).
void setQlmField(lua_State* L, const std::string& name, int valueIndex) {
  lua_getglobal(L, "qlm");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_pushlstring(L, name.data(), name.size());
  lua_pushvalue(L, valueIndex);
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

int getPluginBody(lua_State* L) {
  const std::string name = lua_tostring(L, 1);
  lua_newtable(L);
  const int table = lua_gettop(L);
  lua_pushlstring(L, name.data(), name.size());
  lua_setfield(L, table, "plugin_name");
  luaL_getmetatable(L, kPluginTableMeta);
  lua_setmetatable(L, table);

  qlm::core::NPlugin* plugin = nullptr;
  bool existing = false;
  std::string failure;
  {
    // Setting a plug-in up runs its own code (parameters, services, topics),
    // which takes the Lua lock itself where it needs it.
    qlm::lua::LuaUnlockGuard unlocked;
    try {
      plugin = qlm::host::NDeviceManager::instance()->initDevice(name, &existing);
    } catch (const std::exception& e) {
      failure = "getPlugin(" + name + ") failed: " + e.what();
    } catch (...) {
      failure = "getPlugin(" + name + ") failed";
    }
  }
  if (!failure.empty()) {
    lua_pushlstring(L, failure.data(), failure.size());
    return -1;
  }
  if (existing) {
    pushRememberedTable(L, plugin);
    if (lua_istable(L, -1)) {
      setQlmField(L, name, lua_gettop(L));
      return 1;
    }
    lua_pop(L, 1);  // set up outside the scripts: give it a table of its own
  }
  pushPluginHolder(L, plugin);
  lua_setfield(L, table, "plugin_object");
  if (plugin) {
    qlm::core::exposePlugin(L, table, name, plugin);
    rememberTable(L, plugin, table);
  }
  setQlmField(L, name, table);
  lua_settop(L, table);
  return 1;
}

int getPlugin(lua_State* L) {
  luaL_checkstring(L, 1);
  int results = -1;
  try {
    results = getPluginBody(L);
  } catch (...) {
    lua_pushliteral(L, "getPlugin failed");
    results = -1;
  }
  if (results < 0) return lua_error(L);
  return results;
}

int sleepFn(lua_State* L) {
  const lua_Integer ms = luaL_optinteger(L, 1, 0);
  if (ms > 0) {
    qlm::lua::LuaUnlockGuard unlocked;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return 0;
}

int initModel(lua_State*) {
  qlm::lua::LuaUnlockGuard unlocked;
  try {
    qlm::chasis::Model::Instance()->initModel();
  } catch (const std::exception& e) {
    QLM_LOG_TEXT(error, std::string("initModel failed: ") + e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "initModel failed");
  }
  return 0;
}

int pluginIndex(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushstring(L, "plugin_object");
  lua_rawget(L, 1);
  auto** holder = static_cast<qlm::core::NPlugin**>(luaL_checkudata(L, -1, kPluginMeta));
  qlm::core::NPlugin* plugin = *holder;
  lua_pop(L, 1);
  const char* key = luaL_checkstring(L, 2);
  void* memory = lua_newuserdata(L, sizeof(ServiceHandle));
  try {
    new (memory) ServiceHandle{key, plugin};
  } catch (...) {
    new (memory) ServiceHandle{std::string(), nullptr};
  }
  luaL_getmetatable(L, kServiceMeta);
  lua_setmetatable(L, -2);
  return 1;
}

int serviceGc(lua_State* L) {
  auto* handle = static_cast<ServiceHandle*>(luaL_checkudata(L, 1, kServiceMeta));
  handle->~ServiceHandle();
  return 0;
}

// Checks the arguments of a built-in method before any C++ object exists
// (a failed check raises a Lua error). False: the call does nothing.
bool checkBuiltInArguments(lua_State* L, const std::string& method) {
  if (method == "connect" || method == "disconnect") {
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_getfield(L, 2, "plugin_object");
    auto** holder = static_cast<qlm::core::NPlugin**>(luaL_checkudata(L, -1, kPluginMeta));
    lua_pop(L, 1);
    if (!*holder) return false;
    luaL_checkstring(L, 3);
    if (method == "connect" && lua_gettop(L) >= 4) luaL_checkinteger(L, 4);
  } else if (method == "bindEvent" || method == "unbindEvent" || method == "bindDelegate" ||
             method == "unbindDelegate") {
    luaL_checkstring(L, 2);
  }
  return true;
}

// Runs one built-in method on checked arguments; a non-empty result is an
// error to raise.
std::string callBuiltIn(lua_State* L, const ServiceHandle& handle) {
  qlm::core::NPlugin* plugin = handle.plugin;
  const std::string& method = handle.method;
  if (method == "connect" || method == "disconnect") {
    lua_getfield(L, 2, "plugin_object");
    qlm::core::NPlugin* target = *static_cast<qlm::core::NPlugin**>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    const std::string topic = lua_tostring(L, 3);
    if (method == "connect") {
      const int n = lua_gettop(L) >= 4 ? static_cast<int>(lua_tointeger(L, 4)) : 0;
      plugin->connectTo(target, topic, n);
    } else {
      plugin->disconnectTo(target, topic);
    }
  } else if (method == "bindEvent" || method == "unbindEvent" || method == "bindDelegate" ||
             method == "unbindDelegate") {
    const bool event = method == "bindEvent" || method == "unbindEvent";
    const bool bind = method == "bindEvent" || method == "bindDelegate";
    const std::string hook = lua_tostring(L, 2);
    const std::string key = hook + "@" + plugin->name() + (event ? "#event" : "#delegate");
    if (bind) {
      lua_pushlstring(L, key.data(), key.size());
      lua_pushvalue(L, 3);
      lua_rawset(L, LUA_GLOBALSINDEX);
    }
    if (event && bind) plugin->bindEvent(hook, key);
    if (event && !bind) plugin->unbindEvent(hook, key);
    if (!event && bind) plugin->bindDelegate(hook, key);
    if (!event && !bind) plugin->unbindDelegate(hook, key);
  } else if (method == "start") {
    try {
      plugin->start();
    } catch (const std::exception& e) {
      return "start of " + plugin->name() + " failed: " + e.what();
    }
  } else {
    serviceCallMissing(method, plugin->name());
  }
  return std::string();
}

int serviceCallBody(lua_State* L, const ServiceHandle& handle) {
  std::string error;
  try {
    error = callBuiltIn(L, handle);
  } catch (const std::exception& e) {
    error = "method " + handle.method + " failed: " + e.what();
  }
  if (error.empty()) return 0;
  lua_pushlstring(L, error.data(), error.size());
  return -1;
}

int serviceCall(lua_State* L) {
  const auto* handle = static_cast<const ServiceHandle*>(luaL_checkudata(L, 1, kServiceMeta));
  if (!handle->plugin) return 0;
  if (!checkBuiltInArguments(L, handle->method)) return 0;
  int results = -1;
  try {
    results = serviceCallBody(L, *handle);
  } catch (...) {
    lua_pushliteral(L, "method call failed");
    results = -1;
  }
  if (results < 0) return lua_error(L);
  return results;
}

const luaL_Reg kQlmFunctions[] = {{"getPlugin", getPlugin}, {"sleep", sleepFn}, {"initModel", initModel},
                                  {nullptr, nullptr}};

}  // namespace

namespace qlm {
namespace host {

void installPluginApi(lua_State* L) {
  luaL_newmetatable(L, kPluginTableMeta);
  lua_pushcfunction(L, pluginIndex);
  lua_setfield(L, -2, "__index");
  lua_pop(L, 1);
  luaL_newmetatable(L, kPluginMeta);
  lua_pop(L, 1);
  luaL_newmetatable(L, kServiceMeta);
  lua_pushcfunction(L, serviceCall);
  lua_setfield(L, -2, "__call");
  lua_pushcfunction(L, serviceGc);
  lua_setfield(L, -2, "__gc");
  lua_pop(L, 1);
  lua_newtable(L);
  lua_setfield(L, LUA_REGISTRYINDEX, kPluginTables);
  luaL_register(L, "qlm", kQlmFunctions);
  lua_pop(L, 1);
}

}  // namespace host
}  // namespace qlm
