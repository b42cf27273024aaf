// The host's one Lua 5.1 state and the scripts' view of the host.
//
// NLuaModule creates the state with the standard libraries, the task API
// (global table `tt`), the plug-in API (global table `qlm`), the lua-cjson
// module as global `cjson`, and, through InitQLMConfigTable, the host's
// options as global table `qlmConfig`. RunScript loads and runs one script
// file. Every use of the state holds the process-wide Lua lock of the
// framework (core/lua_lock.h).
#pragma once

#include <boost/program_options/variables_map.hpp>
#include <lua.hpp>

namespace qlm {
namespace host {

class NLuaModule {
 public:
  // The process-wide module, created on first use.
  static NLuaModule* Instance();
  virtual ~NLuaModule();

  // Builds `qlmConfig` from the option map (options in key order; values of
  // a type Lua cannot take are skipped with a warning).
  void InitQLMConfigTable(const boost::program_options::variables_map& options);
  // Loads and runs one Lua file; true when it ran to its end without error.
  // The error text is logged.
  bool RunScript(const char* path);

  lua_State* L = nullptr;

 private:
  NLuaModule();
};

// Installs the plug-in API (`qlm` and the metatables of plug-in objects and
// method handles) and the task API (`tt` and "task_meta") into L. Called by
// the module's constructor; the caller holds the Lua lock.
void installPluginApi(lua_State* L);
void installTaskApi(lua_State* L);

}  // namespace host
}  // namespace qlm
