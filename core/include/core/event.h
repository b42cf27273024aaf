// Events and delegates: named hooks of a plug-in into which Lua scripts
// plug functions.
//
// The host stores a script's function in the Lua globals (under a key such
// as "<event>@<instance>#event") and binds the hook to that global name.
// Firing an event runs the bound function on the utility thread pool, in a
// fresh Lua coroutine of the shared state, under the Lua lock; fire() itself
// only queues the run and returns. Runs of one event happen one after the
// other, in firing order. A run that fails (missing function, Lua error, a
// yield) is logged at fatal and raises fatal 50002; the next run starts
// afresh, so rebinding a good function makes the event work again.
//
// A delegate has the same binding; plug-in code asks whether a function is
// bound to it.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include <lua.hpp>

#include "core/export.h"

namespace qlm {
namespace core {

class QLM_CORE_API Event {
 public:
  // Creates the event's coroutine in `L` and anchors it in the globals under
  // "<plugin>#<name>@qlm_event".
  Event(std::string plugin, std::string name, lua_State* L);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Binds the global function name; refused (warning) while one is bound.
  void bind(const std::string& function);
  // Clears the binding, whatever `function` says; warning when none is bound.
  void unbind(const std::string& function);
  // Queues a run of the bound function on the thread pool; returns at once.
  void fire();
  // Runs the global Lua function `function` now, on this thread, in a fresh
  // coroutine (takes the event's run lock and the Lua lock).
  void doEventFunc(const std::string& function);

  std::string boundFunction() const;
  std::string name() const { return name_; }

 private:
  void drainQueue();
  std::string globalKey() const;

  std::string function_;  // guarded by bindMutex_
  const std::string plugin_;
  const std::string name_;
  lua_State* L_;
  mutable std::mutex bindMutex_;  // guards function_
  std::mutex runMutex_;           // held while the script function runs
  std::mutex queueMutex_;         // guards pending_ and draining_
  std::deque<std::string> pending_;  // function names of queued runs
  bool draining_ = false;            // a pool job is working through pending_
};

class QLM_CORE_API Delegate {
 public:
  // Creates the delegate's coroutine in `L` and anchors it in the globals
  // under "<plugin>#<name>@qlm_delegate".
  Delegate(std::string plugin, std::string name, lua_State* L);
  Delegate(const Delegate&) = delete;
  Delegate& operator=(const Delegate&) = delete;

  void bind(const std::string& function);
  void unbind(const std::string& function);
  // True when a function is bound.
  bool delegateFuncExists() const;
  std::string boundFunction() const;

 private:
  std::string function_;  // guarded by bindMutex_
  const std::string plugin_;
  const std::string name_;
  lua_State* L_;
  mutable std::mutex bindMutex_;  // guards function_
};

}  // namespace core
}  // namespace qlm
