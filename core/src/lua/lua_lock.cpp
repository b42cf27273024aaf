// The process-wide recursive Lua lock.
#include "core/lua_lock.h"

namespace qlm {
namespace lua {

// Builds a recursive lock from a mutex, an owner id and a depth that is changed only by the thread
// holding the mutex; releaseAll hands the depth to reacquire, which restores it.
LuaLock& LuaLock::instance() {
  static LuaLock* lock = new LuaLock();  // never destroyed: used up to exit
  return *lock;
}

void LuaLock::lock() {
  const auto me = std::this_thread::get_id();
  if (owner_.load(std::memory_order_acquire) == me) {
    ++depth_;
    return;
  }
  mutex_.lock();
  owner_.store(me, std::memory_order_release);
  depth_ = 1;
}

void LuaLock::unlock() {
  if (!heldByCurrentThread()) return;
  if (--depth_ == 0) {
    owner_.store(std::thread::id(), std::memory_order_release);
    mutex_.unlock();
  }
}

bool LuaLock::heldByCurrentThread() const {
  return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
}

unsigned LuaLock::releaseAll() {
  if (!heldByCurrentThread()) return 0;
  const unsigned depth = depth_;
  depth_ = 0;
  // The owner is cleared while the mutex is still held. Done after unlock, it could wipe the id
  // that the next holder has just stored.
  owner_.store(std::thread::id(), std::memory_order_release);
  mutex_.unlock();
  return depth;
}

void LuaLock::reacquire(unsigned depth) {
  if (depth == 0) return;
  mutex_.lock();
  owner_.store(std::this_thread::get_id(), std::memory_order_release);
  depth_ = depth;
}

}  // namespace lua
}  // namespace qlm
