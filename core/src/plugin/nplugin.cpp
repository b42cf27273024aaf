// The plug-in base: identity, Lua state, life cycle, topics, events,
// services and actions.
#include "core/nplugin.h"

#include <exception>
#include <thread>

#include "core/action_manager.h"
#include "core/lua_stack.h"
#include "utils/error_codes.h"

namespace qlm {
namespace core {

NPlugin::NPlugin() = default;

// Sets only the original name. name_ stays empty until setName(), and the log lines, publishers,
// events and actions below all use name_.
NPlugin::NPlugin(const std::string& name) : originalName_(name) {}

// The body runs before the members are destroyed, so services_ still exists while the registry
// withdraws this plug-in.
NPlugin::~NPlugin() { ServiceRegistry::instance().withdraw(this); }

std::string NPlugin::name() const { return name_; }
void NPlugin::setName(const std::string& name) { name_ = name; }
std::string NPlugin::originalName() const { return originalName_; }
void NPlugin::setOriginalName(const std::string& name) { originalName_ = name; }

// Call setName() first: the service thread takes its label from name_ at this moment, for example
// "arm#Service". A null state is stored and nothing else happens, so serviceThread_ keeps its
// previous value.
void NPlugin::setLuaState(lua_State* L) {
  L_ = L;
  if (!L) return;
  // Creating the thread works on the shared Lua state, so the Lua lock is held until the function
  // ends.
  lua::LuaLockGuard lock;
  serviceThread_ = lua::newAnchoredThread(L, name_ + "#Service");
  if (!serviceThread_) QLM_LOG(error, "Service", name_, "can not create the service thread: not enough memory");
}

bool NPlugin::initialized() const { return initialized_.load(); }

void NPlugin::setInitialized(const bool& value) {
  initialized_.exchange(value);
  QLM_LOG(info, "Initialized OK", name_);
}

// Runs run() on a detached thread. Nothing joins it and it uses `this`, so the plug-in must stay
// alive until run() returns. Both handlers are needed because an exception leaving a thread's
// function terminates the whole process.
void NPlugin::start() {
  std::thread([this] {
    try {
      run();
    } catch (const std::exception& e) {
      QLM_LOG_TEXT(error, "Plugin " + name_ + " run() ended with an exception: " + e.what());
    } catch (...) {
      QLM_LOG_TEXT(error, "Plugin " + name_ + " run() ended with an unknown exception");
    }
  }).detach();
}

// The callback goes to the process-wide error table. The plug-in keeps no handle to it, so it
// cannot be disconnected from here.
void NPlugin::setErrorClearedCallBack(CodeCallback callback) {
  ErrorCodes::Instance()->connectChangedSignal(std::move(callback));
}

void NPlugin::initialize() {
  // Old subscribers are set aside and not destroyed, because connectTo() has given bare pointers
  // to them to other plug-ins' publishers. The moved-from entries are null, and clearing the map
  // keeps getSubscriber() from finding them.
  for (auto& entry : subscribers_) retiredSubscribers_.push_back(std::move(entry.second));
  subscribers_.clear();
  // Both names must be set by now: the original name initialises the parameter set, the instance
  // name goes into its log texts.
  PluginParams::initialize(originalName_, name_);
}

// ---- topics ----

void NPlugin::createPublisher(const std::string& topic) {
  // A second call for the same topic keeps the existing publisher, and with it the subscribers
  // already connected.
  if (publishers_.count(topic)) {
    QLM_LOG(error, "PubSub", topic, name_, "publisher has been created");
    return;
  }
  publishers_.emplace(topic, std::make_unique<Publisher>(topic, name_));
}

// Creates the publisher on first use, whereas connectTo() and disconnectTo() report a missing one
// as an error.
Publisher* NPlugin::getPublisher(const std::string& topic) {
  auto it = publishers_.find(topic);
  if (it != publishers_.end()) return it->second.get();
  return publishers_.emplace(topic, std::make_unique<Publisher>(topic, name_)).first->second.get();
}

Subscriber* NPlugin::getSubscriber(const std::string& topic) const {
  auto it = subscribers_.find(topic);
  return it == subscribers_.end() ? nullptr : it->second.get();
}

// This plug-in is the publishing side and `other` the subscribing side. Both ends must exist
// already: the publisher here, the subscriber in `other`. The last argument is ignored.
void NPlugin::connectTo(const NPlugin* other, const std::string& topic, int) {
  // Must stay ahead of the publisher calls. A thread that waited for a publisher's lock while
  // holding the Lua lock could deadlock with one that holds the publisher's lock and wants Lua.
  lua::LuaUnlockGuard unlocked;  // publisher lock, then Lua lock
  const std::string otherName = other ? other->name() : std::string();
  auto it = publishers_.find(topic);
  if (it == publishers_.end()) {
    QLM_LOG(error, "PubSub", topic, name_, otherName, "publisher has not been inited");
    return;
  }
  // A null `other` ends in the same warning as a missing subscriber, with an empty name in the
  // log.
  Subscriber* subscriber = other ? other->getSubscriber(topic) : nullptr;
  if (!subscriber) {
    QLM_LOG(warning, "PubSub", topic, name_, otherName, "subscriber not exists");
    return;
  }
  if (!it->second->addSubscriber(subscriber)) {
    QLM_LOG(warning, "PubSub", topic, name_, otherName, "connect failed, already connected");
    return;
  }
  QLM_LOG(info, "PubSub", topic, name_, otherName, "connect");
}

// Mirror of connectTo() with the same lock order. The subscriber is looked up by topic again, so
// one retired by initialize() is no longer found here.
void NPlugin::disconnectTo(const NPlugin* other, const std::string& topic) {
  lua::LuaUnlockGuard unlocked;  // publisher lock, then Lua lock
  const std::string otherName = other ? other->name() : std::string();
  auto it = publishers_.find(topic);
  if (it == publishers_.end()) {
    QLM_LOG(error, "PubSub", topic, name_, otherName, "publisher not exists");
    return;
  }
  Subscriber* subscriber = other ? other->getSubscriber(topic) : nullptr;
  if (!subscriber) {
    QLM_LOG(warning, "PubSub", topic, name_, otherName, "subscriber not exists");
    return;
  }
  if (!it->second->removeSubscriber(subscriber)) {
    QLM_LOG(warning, "PubSub", topic, name_, otherName, "disconnect failed, not connected");
    return;
  }
  QLM_LOG(info, "PubSub", topic, name_, otherName, "disconnect");
}

// ---- events and delegates ----

void NPlugin::createEvent(const std::string& event) {
  if (events_.count(event)) {
    QLM_LOG(error, "Event", event, name_, "event has been created");
    return;
  }
  // The event receives the Lua state as it is now. setLuaState() does not update existing events,
  // so it has to be called before they are created.
  events_.emplace(event, std::make_unique<Event>(name_, event, L_));
}

void NPlugin::createPluginEvent(const std::string& event) { createEvent(event); }

// An unknown name is logged and otherwise ignored, so callers cannot tell from the call whether
// anything was fired.
void NPlugin::fireEvent(const std::string& event) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    QLM_LOG(warning, "Event", event, name_, "no this event");
    return;
  }
  it->second->fire();
}

void NPlugin::bindEvent(const std::string& event, const std::string& function) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    QLM_LOG(warning, "Event", event, name_, "no this event");
    return;
  }
  it->second->bind(function);
}

void NPlugin::unbindEvent(const std::string& event, const std::string& function) {
  auto it = events_.find(event);
  if (it == events_.end()) {
    QLM_LOG(warning, "Event", event, name_, "no this event");
    return;
  }
  it->second->unbind(function);
}

void NPlugin::createDelegate(const std::string& delegate) {
  if (delegates_.count(delegate)) {
    QLM_LOG(warning, "Delegate", delegate, name_, "delegate has been created");
    return;
  }
  // As with events, the Lua state is handed over at creation, so setLuaState() must come first.
  delegates_.emplace(delegate, std::make_unique<Delegate>(name_, delegate, L_));
}

void NPlugin::bindDelegate(const std::string& delegate, const std::string& function) {
  auto it = delegates_.find(delegate);
  if (it == delegates_.end()) {
    QLM_LOG(warning, "Delegate", delegate, name_, "no this delegate");
    return;
  }
  it->second->bind(function);
}

void NPlugin::unbindDelegate(const std::string& delegate, const std::string& function) {
  auto it = delegates_.find(delegate);
  if (it == delegates_.end()) {
    QLM_LOG(warning, "Delegate", delegate, name_, "no this delegate");
    return;
  }
  it->second->unbind(function);
}

// A missing delegate is an ordinary "no" here and is not logged, unlike in bindDelegate().
bool NPlugin::delegateLuaFuncExists(const std::string& delegate) {
  auto it = delegates_.find(delegate);
  return it != delegates_.end() && it->second->delegateFuncExists();
}

// The plug-in keeps ownership of the returned object; null means the name was never created.
Event* NPlugin::getEvent(const std::string& event) const {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : it->second.get();
}

Delegate* NPlugin::getDelegate(const std::string& delegate) const {
  auto it = delegates_.find(delegate);
  return it == delegates_.end() ? nullptr : it->second.get();
}

// ---- services ----

BaseService* NPlugin::findService(const std::string& service) const {
  auto it = services_.find(service);
  return it == services_.end() ? nullptr : it->second.get();
}

std::vector<std::string> NPlugin::serviceNames() const {
  std::vector<std::string> names;
  names.reserve(services_.size());
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

// ---- actions ----

Action* NPlugin::createAction(const std::string& action, Action::StartFunction start) {
  // The name is joined here, so "move" of plug-in "arm" is created as "arm_move", while the calls
  // below pass the two parts separately. Since name_ is read on each call, renaming the plug-in
  // after creating an action changes what those calls ask for.
  return ActionManager::Instance()->createAction(name_ + "_" + action, std::move(start));
}

void NPlugin::cancelAction(const std::string& action) { ActionManager::Instance()->cancelAction(name_, action); }

void NPlugin::failAction(const std::string& action) { ActionManager::Instance()->failAction(name_, action); }

// The result pointer is passed on as it is; this class neither copies nor frees it.
void NPlugin::finishAction(const std::string& action, const qlm::protocol::Message_ActionResult* result) {
  ActionManager::Instance()->finishAction(name_, action, result);
}

void NPlugin::resumeAction(const std::string& action) { ActionManager::Instance()->resumeAction(name_, action); }

void NPlugin::suspendAction(const std::string& action) { ActionManager::Instance()->suspendAction(name_, action); }

void NPlugin::setActionResult(const std::string& action, const qlm::protocol::Message_ActionResult* result) {
  ActionManager::Instance()->setActionResult(name_, action, result);
}

}  // namespace core

NPluginInterface::~NPluginInterface() = default;

}  // namespace qlm
