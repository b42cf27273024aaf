// The registry of actions and the external over ids.
#include "core/action_manager.h"

#include <vector>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {
// Keeps the process's actions in a map under the key plugin_action, so "Nav" and "goto" give
// "Nav_goto", and passes control calls on to them. A call looks its action up under actionsMutex_
// and uses it after the lock is released, so call-backs can enter the manager again. The returned
// raw pointers stay usable because nothing here removes an action from the map. A second map,
// under mutex_, records for each external over id whether it is over; startAction() consults it
// and updateExternalOverId() finishes the actions waiting for an id.
std::string actionKey(const std::string& plugin, const std::string& action) { return plugin + "_" + action; }

// Built while the library loads, like the other process-wide registries.
struct CreateActionManager {
  CreateActionManager() { ActionManager::Instance(); }
} create_object;
}  // namespace

ActionManager* ActionManager::Instance() {
  static ActionManager* manager = new ActionManager();  // lives until the process ends
  return manager;
}

// `key` must already have the joined form that find() builds, or the action can't be looked up by
// its two names. A key in use gives null, and the existing action keeps its own start function.
Action* ActionManager::createAction(const std::string& key, Action::StartFunction start) {
  std::lock_guard<std::mutex> lock(actionsMutex_);
  if (actions_.count(key)) {
    QLM_LOG_TEXT(warning, "createAction: " + key + " action has been created");
    return nullptr;
  }
  auto action = std::make_unique<Action>(key);
  action->init(std::move(start));
  Action* raw = action.get();
  actions_.emplace(key, std::move(action));
  return raw;
}

Action* ActionManager::find(const std::string& plugin, const std::string& action) {
  const std::string key = actionKey(plugin, action);
  {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    auto it = actions_.find(key);
    if (it != actions_.end()) return it->second.get();
  }
  // Logged after the lock is released, so writing the message doesn't hold up other lookups.
  QLM_LOG_TEXT(error, "Can not find action : " + key);
  return nullptr;
}

Action* ActionManager::getAction(const std::string& plugin, const std::string& action) {
  return find(plugin, action);
}

Action* ActionManager::startAction(const std::string& plugin, const std::string& action,
                                   const qlm::protocol::Message_Action* request) {
  Action* target = find(plugin, action);
  if (!target) return nullptr;
  // A negative id, or no request at all, means that the action depends on no external id and
  // starts at once.
  const int id = request ? request->external_over_id() : -1;
  if (id < 0) {
    target->start(request);
    return target;
  }
  bool known = false;
  bool over = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = externalOverIds_.find(id);
    known = it != externalOverIds_.end();
    if (known) over = it->second;
  }
  // An id must have been announced through updateExternalOverId() before an action may refer to
  // it; otherwise the action isn't started and the caller gets null.
  if (!known) {
    QLM_LOG_TEXT(error, "Can not find external over id " + std::to_string(id) + " in action " +
                            actionKey(plugin, action));
    return nullptr;
  }
  if (over) {
    QLM_LOG_TEXT(warning, "The external over id " + std::to_string(id) + " is true, directly finished!");
    target->finish();
    return target;
  }
  target->start(request);
  return target;
}

// True says only that the action exists: cancel() leaves one that isn't active as it is. The fail,
// suspend and resume calls below report in the same way.
bool ActionManager::cancelAction(const std::string& plugin, const std::string& action) {
  Action* target = find(plugin, action);
  if (!target) return false;
  target->cancel();
  return true;
}

bool ActionManager::failAction(const std::string& plugin, const std::string& action) {
  Action* target = find(plugin, action);
  if (!target) return false;
  target->fail();
  return true;
}

bool ActionManager::suspendAction(const std::string& plugin, const std::string& action) {
  Action* target = find(plugin, action);
  if (!target) return false;
  target->suspend();
  return true;
}

bool ActionManager::resumeAction(const std::string& plugin, const std::string& action) {
  Action* target = find(plugin, action);
  if (!target) return false;
  target->resume();
  return true;
}

bool ActionManager::finishAction(const std::string& plugin, const std::string& action,
                                 const qlm::protocol::Message_ActionResult* result) {
  Action* target = find(plugin, action);
  if (!target) return false;
  if (result) {
    qlm::protocol::Message_ActionResult copy(*result);
    // The name is overwritten with the one used for the lookup, whatever the caller filled in.
    copy.set_action_name(action);
    // Stored before finish(), so that the finish call-back can already read it. Without a `result`
    // the action keeps the one it has.
    target->setResult(std::move(copy));
  }
  target->finish();
  return true;
}

bool ActionManager::setActionResult(const std::string& plugin, const std::string& action,
                                    const qlm::protocol::Message_ActionResult* result) {
  Action* target = find(plugin, action);
  if (!target) return false;
  // Unlike finishAction(), this stores the message as given, action name included, and leaves the
  // status alone.
  if (result) target->setResult(*result);
  return true;
}

// `out` is left unchanged when the action isn't found.
bool ActionManager::status(const std::string& plugin, const std::string& action, QLMStatus& out) {
  Action* target = find(plugin, action);
  if (!target) return false;
  out = target->status();
  return true;
}

void ActionManager::updateExternalOverId(int id, bool over) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    externalOverIds_[id] = over;
  }
  // False only announces the id, or resets one that was over, and touches no action. With true for
  // id 7, every active action whose request names 7 is finished.
  if (!over) return;
  // Collect first, finish outside the locks: finish call-backs may call
  // back into the manager.
  std::vector<Action*> waiting;
  {
    std::lock_guard<std::mutex> lock(actionsMutex_);
    for (auto& entry : actions_) {
      // externalOverId() returns false for actions that aren't active, so old requests with the
      // same id are passed over.
      int waitedId = -1;
      if (entry.second->externalOverId(waitedId) && waitedId == id) waiting.push_back(entry.second.get());
    }
  }
  for (Action* action : waiting) action->finish();
}

}  // namespace core
}  // namespace qlm
