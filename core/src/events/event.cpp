// Events and delegates: Lua functions bound by name; events run them on the
// thread pool when a plug-in fires them.
#include "core/event.h"

#include <exception>

#include "core/lua_lock.h"
#include "core/lua_stack.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "utils/thread_pool.h"

namespace qlm {
namespace core {

namespace {
// Binds Lua functions to hooks by name and runs those of events one at a time. fire() puts the
// bound name in queued_ and postRun() posts a pool job; runQueued() takes one name, has
// doEventFunc() run it in a coroutine, and posts again while more wait. scheduled_ is true from
// the post until the queue is found empty, so an event has at most one job under way. The binding,
// the queue and the run have separate mutexes, and Lua is entered only under the Lua lock.
constexpr uint16_t kEventFailedCode = 50002;
}  // namespace

#define QLM_HOOK_LOG(lvl, operation, ...) \
  QLM_LOG_AS(functionName(operation), QLM_PLUGIN_NAME, lvl, ::qlm::formatLogArgs(std::string(kind_), __VA_ARGS__))

// The key is built from the members, as the parameters have been moved from by then. Plug-in "Nav"
// with event "arrived" gives "Nav#arrived@qlm_event"; the suffix keeps an event and a delegate of
// the same name apart. A null L is accepted, and no thread is made then.
Hook::Hook(std::string plugin, std::string name, lua_State* L, const char* kind, const char* keySuffix)
    : plugin_(std::move(plugin)),
      name_(std::move(name)),
      L_(L),
      kind_(kind),
      key_(plugin_ + "#" + name_ + keySuffix) {
  if (L_) {
    lua::LuaLockGuard lock;
    if (!lua::newAnchoredThread(L_, key_)) {
      QLM_HOOK_LOG(error, "Hook", name_, plugin_, "can not create the Lua thread: not enough memory");
    }
  }
}

Hook::~Hook() = default;

std::string Hook::functionName(const char* operation) const {
  return std::string("qlm::core::") + kind_ + "::" + operation;
}

std::string Hook::word() const { return kind_[0] == 'E' ? "event" : "delegate"; }

// The first binding stays until it is unbound: a second one, even of the same name, is only
// logged.
void Hook::bind(const std::string& function) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (function_.empty()) {
    function_ = function;
    return;
  }
  QLM_HOOK_LOG(warning, "bind", name_, plugin_, word() + " has been bound to" + function_);
}

// The caller must give the bound name exactly; a different one leaves the binding in place.
void Hook::unbind(const std::string& function) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  if (function_.empty()) {
    QLM_HOOK_LOG(warning, "unbind", name_, plugin_, word() + " has not been bound");
  } else if (function_ != function) {
    QLM_HOOK_LOG(warning, "unbind", name_, plugin_, word() + " has been bound to" + function_);
  } else {
    function_.clear();
  }
}

std::string Hook::boundFunction() const {
  std::lock_guard<std::mutex> lock(bindMutex_);
  return function_;
}

Event::Event(std::string plugin, std::string name, lua_State* L)
    : Hook(std::move(plugin), std::move(name), L, "Event", "@qlm_event") {
  QLM_HOOK_LOG(info, "Event", name_, plugin_, "create");
}

void Event::fire() {
  // The name is fixed at the moment of firing, so a later unbind or new binding doesn't change
  // runs already queued.
  const std::string function = boundFunction();
  if (function.empty()) return;
  QLM_HOOK_LOG(info, "fire", name_, plugin_);
  bool post = false;
  bool dropped = false;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    if (queued_.size() >= kMaxQueuedRuns) {
      dropped = true;
    } else {
      queued_.push_back(function);
      // Only the fire that turns scheduled_ on posts a job: three quick fires queue three names
      // but post one job, which leads to the others.
      if (!scheduled_) scheduled_ = post = true;
    }
  }
  if (dropped) {
    QLM_HOOK_LOG(warning, "fire", name_, plugin_,
                 "event fired faster than it runs, " + std::to_string(kMaxQueuedRuns) + " runs waiting: fire dropped");
  }
  // Called after queueMutex_ is released, because postRun() takes it when the post fails.
  if (post) postRun();
}

void Event::postRun() {
  try {
    utils::ThreadPool::Instance()->enqueue([this] { runQueued(); });
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> queueLock(queueMutex_);
      // No job will come for the waiting runs, so they are dropped. Were scheduled_ left true,
      // later fires would queue names without ever posting.
      queued_.clear();
      scheduled_ = false;
    }
    QLM_HOOK_LOG(error, "fire", name_, plugin_, std::string("can not queue the event run: ") + e.what());
  }
}

// One pool job runs the first queued run; when more are waiting it posts
// the next job to the back of the pool's queue, so runs of one event never
// overlap, keep their order, and let the pool's other jobs in between.
void Event::runQueued() {
  std::string function;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    if (queued_.empty()) {
      scheduled_ = false;
      return;
    }
    function = std::move(queued_.front());
    queued_.pop_front();
  }
  // Nothing may escape from here, or the code below would be skipped and scheduled_ would stay
  // true with no job under way.
  try {
    doEventFunc(function);
  } catch (const std::exception& e) {
    QLM_HOOK_LOG(error, "doEventFunc", name_, plugin_, std::string("event run failed: ") + e.what());
  } catch (...) {
    QLM_HOOK_LOG(error, "doEventFunc", name_, plugin_, "event run failed");
  }
  bool again = false;
  {
    std::lock_guard<std::mutex> queueLock(queueMutex_);
    // Checked and reset under one lock, so a concurrent fire is either seen here or finds
    // scheduled_ false and posts its own job.
    again = !queued_.empty();
    if (!again) scheduled_ = false;
  }
  if (again) postRun();
}

void Event::doEventFunc(const std::string& function) {
  if (!L_) {
    QLM_HOOK_LOG(error, "doEventFunc", name_, plugin_, "event has no Lua state (created before setLuaState)");
    return;
  }
  std::lock_guard<std::mutex> runLock(runMutex_);
  std::string error;
  bool failed = false;
  {
    lua::LuaLockGuard lock;
    // A fresh coroutine for every run, anchored until the next run replaces
    // it: one that ended in an error is dead, and reusing it would make
    // every later run fail.
    lua_State* co = lua::newAnchoredThread(L_, key_, function.c_str());
    if (!co) {
      failed = true;
      error = "not enough memory";
    } else {
      // Any status but 0 counts as a failure, including a yield, since nothing here resumes the
      // coroutine again.
      const int status = lua_resume(co, 0);
      if (status != 0) {
        failed = true;
        const int type = lua_type(co, -1);
        // A yield is tested first, because the top of the stack then holds no error message. An
        // error value that is neither string nor number leaves the text empty.
        if (status == LUA_YIELD) {
          error = "event function yielded";
        } else if (type == LUA_TSTRING || type == LUA_TNUMBER) {
          error = lua::errorText(co, -1);
        }
      }
      lua_settop(co, 0);
    }
  }
  // Reported after the Lua lock is released, so logging doesn't hold up other Lua code.
  if (failed) {
    QLM_LOG_AS(functionName("doEventFunc"), QLM_PLUGIN_NAME, fatal,
               ::qlm::formatLogArgs(std::string("Text"), "Run event function error: " + error));
    ErrorCodes::Instance()->setFatal(kEventFailedCode, "");
  }
}

Delegate::Delegate(std::string plugin, std::string name, lua_State* L)
    : Hook(std::move(plugin), std::move(name), L, "Delegate", "@qlm_delegate") {
  QLM_HOOK_LOG(info, "Delegate", name_, plugin_, "create");
}

// Tells only whether a name is bound, not whether Lua has a function of that name.
bool Delegate::delegateFuncExists() const { return !boundFunction().empty(); }

#undef QLM_HOOK_LOG

}  // namespace core
}  // namespace qlm
