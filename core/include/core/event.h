// Events and delegates: named hooks of a plug-in into which Lua scripts
// plug functions.
//
// The host stores a script's function in the Lua globals (under a key such
// as "<event>@<instance>#event") and binds the hook to that global name.
// Firing an event runs the bound function on the utility thread pool, in a
// fresh Lua coroutine of the shared state, under the Lua lock; fire() itself
// only queues the run and returns. Runs of one event happen one after the
// other, in firing order. At most kMaxQueuedRuns runs wait behind the one in
// progress: a fire beyond that is dropped with a warning, so an event fired
// faster than its function runs cannot grow without end. Between two runs
// the event gives its pool worker back. A run that fails (missing function, Lua error, a yield) is
// logged at fatal and raises fatal 50002; the next run starts afresh, so
// rebinding a good function makes the event work again.
//
// A delegate has the same binding; plug-in code asks whether a function is
// bound to it.
//
// The Lua state given to a hook must be the shared state's main thread (or
// any thread that lives as long as the hook): every coroutine the hook makes
// comes from it.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <lua.hpp>

#include "core/export.h"

namespace qlm {
namespace core {

// What events and delegates share: their names, their coroutine anchored in
// the globals, and the bound function's name under the bind lock.
class QLM_CORE_API Hook {
 public:
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  // Binds the global function name; refused (warning) while one is bound.
  void bind(const std::string& function);
  // Clears the binding when `function` is the bound name: a binding that
  // someone else made meanwhile stays (warning), as does an unbound hook.
  void unbind(const std::string& function);
  std::string boundFunction() const;
  std::string name() const { return name_; }

 protected:
  // kind: "Event" or "Delegate" (the log category and class name);
  // keySuffix: "@qlm_event" or "@qlm_delegate".
  Hook(std::string plugin, std::string name, lua_State* L, const char* kind, const char* keySuffix);
  ~Hook();

  // "qlm::core::<kind>::<operation>", the Function name of a log line.
  std::string functionName(const char* operation) const;

  const std::string plugin_;
  const std::string name_;
  lua_State* L_;
  const char* const kind_;  // "Event" or "Delegate"
  const std::string key_;   // "<plugin>#<name>" + keySuffix

 private:
  std::string word() const;  // "event" or "delegate"

  std::string function_;          // guarded by bindMutex_
  mutable std::mutex bindMutex_;  // guards function_
};

class QLM_CORE_API Event : public Hook {
 public:
  static constexpr size_t kMaxQueuedRuns = 16;

  // Creates the event's coroutine in `L` and anchors it in the globals under
  // "<plugin>#<name>@qlm_event".
  Event(std::string plugin, std::string name, lua_State* L);

  // Queues a run of the bound function on the thread pool; returns at once.
  void fire();
  // Runs the global Lua function `function` now, on this thread, in a fresh
  // coroutine (takes the event's run lock and the Lua lock).
  void doEventFunc(const std::string& function);

 private:
  void postRun();
  void runQueued();

  std::mutex runMutex_;               // held while the script function runs
  std::mutex queueMutex_;             // guards queued_ and scheduled_
  std::deque<std::string> queued_;    // functions of the runs not yet started
  bool scheduled_ = false;            // a pool job of this event is queued or running
};

class QLM_CORE_API Delegate : public Hook {
 public:
  // Creates the delegate's coroutine in `L` and anchors it in the globals
  // under "<plugin>#<name>@qlm_delegate".
  Delegate(std::string plugin, std::string name, lua_State* L);

  // True when a function is bound.
  bool delegateFuncExists() const;
};

}  // namespace core
}  // namespace qlm
