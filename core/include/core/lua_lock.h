// The one lock of the process-wide Lua state.
//
// The host, every plug-in and every event run share one Lua 5.1 state, and
// Lua 5.1 is not safe for two threads at once. Every thread that calls the
// Lua API holds this lock for exactly as long as it does. The lock is
// recursive, so Lua code that calls back into C++ that touches Lua again on
// the same thread does not block itself.
//
// Rules that keep it deadlock-free:
//  - Hold it only while Lua API work runs. Never wait for anything else
//    (a plug-in's lock, a service, a sleep) while holding it: C++ bodies
//    called from Lua release it with LuaUnlockGuard first.
//  - So the lock order is: any plug-in lock, then the Lua lock; never the
//    other way round.
//
// How the host uses it:
//   { qlm::lua::LuaLockGuard lock; luaL_dofile(L, path); }   // run a script
//   int sleepFn(lua_State* L) {                              // qlm.sleep
//     int ms = ...; { qlm::lua::LuaUnlockGuard unlocked; qlm::utils::sleep(ms); }
//     return 0;
//   }
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "core/export.h"

namespace qlm {
namespace lua {

class QLM_CORE_API LuaLock {
 public:
  static LuaLock& instance();

  void lock();
  void unlock();
  // True when the calling thread holds the lock.
  bool heldByCurrentThread() const;
  // Releases every level the calling thread holds and returns how many it
  // held (0 when it held none); reacquire(depth) takes them back.
  unsigned releaseAll();
  void reacquire(unsigned depth);

 private:
  LuaLock() = default;
  std::mutex mutex_;                     // the lock itself
  std::atomic<std::thread::id> owner_{};  // thread holding mutex_
  unsigned depth_ = 0;                   // recursion depth; touched by the owner only
};

// Holds the Lua lock for a scope.
class QLM_CORE_API LuaLockGuard {
 public:
  LuaLockGuard() { LuaLock::instance().lock(); }
  ~LuaLockGuard() { LuaLock::instance().unlock(); }
  LuaLockGuard(const LuaLockGuard&) = delete;
  LuaLockGuard& operator=(const LuaLockGuard&) = delete;
};

// Releases the Lua lock for a scope (completely, whatever the depth) and
// takes it back at the end. A thread that does not hold it is unaffected.
class QLM_CORE_API LuaUnlockGuard {
 public:
  LuaUnlockGuard() : depth_(LuaLock::instance().releaseAll()) {}
  ~LuaUnlockGuard() { LuaLock::instance().reacquire(depth_); }
  LuaUnlockGuard(const LuaUnlockGuard&) = delete;
  LuaUnlockGuard& operator=(const LuaUnlockGuard&) = delete;

 private:
  unsigned depth_;
};

}  // namespace lua
}  // namespace qlm
