// The scripts' tasks (global table `tt`): a task groups event bindings that
// are switched on by task:run() and off by task:finish(); running a task
// stops the running tasks of the same priority.
//
// Task methods are called from the start scripts and from event functions on
// pool threads, so every task record and the priority registry are guarded
// by one mutex (gTasksLock). The lock is never held while the device
// manager binds or unbinds an event: the bindings to change are copied out
// first. Like the plug-in API, these functions run under the caller's Lua
// lock and raise Lua errors only before any C++ object exists.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/event.h"
#include "device_manager.h"
#include "lua_module.h"

namespace {

const char kTaskMeta[] = "task_meta";

struct TaskBinding {
  std::string plugin;
  std::string event;
  std::string function;
};

struct LuaTask {
  std::string name;
  std::vector<TaskBinding> bindings;  // guarded by gTasksLock
  std::unique_ptr<qlm::core::Event> finished;
  bool running = false;  // guarded by gTasksLock
};

// Guards every LuaTask's bindings and running flag and the registry below.
std::mutex gTasksLock;
// The priority registry: task name -> priority, task name -> task. Entries
// are only ever added; tasks are never freed (scripts may hold them).
std::map<std::string, int32_t> gPriorities;
std::map<std::string, LuaTask*> gTasks;

LuaTask* checkTask(lua_State* L) {
  LuaTask* task = *static_cast<LuaTask**>(luaL_checkudata(L, 1, kTaskMeta));
  if (!task) luaL_argerror(L, 1, "task was not created");
  return task;
}

void bindAll(const std::vector<TaskBinding>& bindings) {
  for (const TaskBinding& b : bindings) qlm::host::NDeviceManager::instance()->bindEvent(b.plugin, b.event, b.function);
}

void unbindAll(const std::vector<TaskBinding>& bindings) {
  for (const TaskBinding& b : bindings) {
    qlm::host::NDeviceManager::instance()->unbindEvent(b.plugin, b.event, b.function);
  }
}

// The task's record is made after its userdata exists, so a memory error
// of Lua never leaves a C++ object behind; its "finished" event belongs to
// the shared state's main thread, which outlives the coroutine of an event
// function that may be making the task.
void createBody(LuaTask** holder, const char* name) {
  auto task = std::make_unique<LuaTask>();
  task->name = name;
  task->finished = std::make_unique<qlm::core::Event>(task->name, "finished", qlm::host::NLuaModule::Instance()->L);
  *holder = task.release();
}

int create(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  auto** holder = static_cast<LuaTask**>(lua_newuserdata(L, sizeof(LuaTask*)));
  *holder = nullptr;
  luaL_getmetatable(L, kTaskMeta);
  lua_setmetatable(L, -2);
  bool failed = false;
  try {
    createBody(holder, name);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, "tt.create failed");
  return 1;
}

int getName(lua_State* L) {
  LuaTask* task = checkTask(L);
  lua_pushlstring(L, task->name.data(), task->name.size());
  return 1;
}

void bindEventBody(LuaTask* task, const std::string& plugin, const std::string& event, const std::string& function) {
  if (plugin == task->name && event == "finished") {
    task->finished->bind(function);
    return;
  }
  // Reports a missing instance or event now (through the calls that log
  // it), and leaves the event alone until the task runs: binding and
  // unbinding it here would drop a binding already in force.
  qlm::core::NPlugin* instance = nullptr;
  if (!qlm::host::NDeviceManager::instance()->findPlugin(plugin, instance)) {
    qlm::host::NDeviceManager::instance()->bindEvent(plugin, event, function);
  } else if (!instance->getEvent(event)) {
    instance->bindEvent(event, function);
  }
  std::lock_guard<std::mutex> lock(gTasksLock);
  task->bindings.push_back(TaskBinding{plugin, event, function});
}

int bindEvent(lua_State* L) {
  LuaTask* task = checkTask(L);
  luaL_checkstring(L, lua_gettop(L) < 2 ? 2 : lua_gettop(L));
  const char* plugin = lua_tostring(L, 2);
  const char* event = lua_tostring(L, 3);
  const char* function = lua_tostring(L, 4);
  if (!plugin || !event || !function) return luaL_error(L, "bindEvent(plugin, event, function) takes three texts");
  bool failed = false;
  try {
    bindEventBody(task, plugin, event, function);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, "bindEvent failed");
  return 0;
}

int setPriority(lua_State* L) {
  LuaTask* task = checkTask(L);
  const int32_t priority = lua_isnumber(L, 2) ? static_cast<int32_t>(lua_tointeger(L, 2)) : 0;
  std::lock_guard<std::mutex> lock(gTasksLock);
  gPriorities.emplace(task->name, priority);
  gTasks.emplace(task->name, task);
  return 0;
}

void runBody(LuaTask* task) {
  std::vector<std::vector<TaskBinding>> toStop;
  std::vector<TaskBinding> toStart;
  {
    std::lock_guard<std::mutex> lock(gTasksLock);
    if (task->running) return;
    task->running = true;
    const int32_t priority = gPriorities.emplace(task->name, 0).first->second;
    for (auto& entry : gTasks) {
      LuaTask* other = entry.second;
      const auto p = gPriorities.find(entry.first);
      if (p == gPriorities.end() || p->second != priority) continue;
      if (!other->running || other->name == task->name) continue;
      other->running = false;
      toStop.push_back(other->bindings);
    }
    toStart = task->bindings;
  }
  for (const auto& bindings : toStop) unbindAll(bindings);
  bindAll(toStart);
}

void finishBody(LuaTask* task) {
  std::vector<TaskBinding> toStop;
  {
    std::lock_guard<std::mutex> lock(gTasksLock);
    if (!task->running) return;
    task->running = false;
    toStop = task->bindings;
  }
  task->finished->fire();
  unbindAll(toStop);
}

int run(lua_State* L) {
  LuaTask* task = checkTask(L);
  bool failed = false;
  try {
    runBody(task);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, "task run failed");
  return 0;
}

int finish(lua_State* L) {
  LuaTask* task = checkTask(L);
  bool failed = false;
  try {
    finishBody(task);
  } catch (...) {
    failed = true;
  }
  if (failed) return luaL_error(L, "task finish failed");
  return 0;
}

const luaL_Reg kTaskMethods[] = {{"getName", getName}, {"bindEvent", bindEvent}, {"run", run},
                                 {"finish", finish},   {"setPriority", setPriority}, {nullptr, nullptr}};
const luaL_Reg kTtFunctions[] = {{"create", create}, {nullptr, nullptr}};

}  // namespace

namespace qlm {
namespace host {

void installTaskApi(lua_State* L) {
  luaL_newmetatable(L, kTaskMeta);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, kTaskMethods);
  lua_pop(L, 1);
  luaL_register(L, "tt", kTtFunctions);
  lua_pop(L, 1);
}

}  // namespace host
}  // namespace qlm
