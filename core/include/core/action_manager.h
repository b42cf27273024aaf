// The process-wide registry of actions, keyed "<plug-in>_<action>", and the
// table of external over ids: numbers that an outside party marks as over,
// which finishes every running action that waits on that id.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/action.h"
#include "core/export.h"

namespace qlm {
namespace core {

class QLM_CORE_API ActionManager {
 public:
  static ActionManager* Instance();

  // A new action under `key`, or null (warning) when the key exists.
  Action* createAction(const std::string& key, Action::StartFunction start);
  Action* getAction(const std::string& plugin, const std::string& action);
  // Starts the action; with an external over id it must be in the table
  // (not over: started; over: finished at once).
  Action* startAction(const std::string& plugin, const std::string& action,
                      const qlm::protocol::Message_Action* request);
  bool cancelAction(const std::string& plugin, const std::string& action);
  bool failAction(const std::string& plugin, const std::string& action);
  bool suspendAction(const std::string& plugin, const std::string& action);
  bool resumeAction(const std::string& plugin, const std::string& action);
  // Stores a copy of `result` (its action_name set to `action`) when given,
  // then finishes the action.
  bool finishAction(const std::string& plugin, const std::string& action,
                    const qlm::protocol::Message_ActionResult* result);
  bool setActionResult(const std::string& plugin, const std::string& action,
                       const qlm::protocol::Message_ActionResult* result);
  bool status(const std::string& plugin, const std::string& action, QLMStatus& out);
  // Records whether `id` is over; when it is, finishes every running or
  // suspended action waiting on it.
  void updateExternalOverId(int id, bool over);

 private:
  ActionManager() = default;
  Action* find(const std::string& plugin, const std::string& action);

  std::map<std::string, std::unique_ptr<Action>> actions_;  // guarded by actionsMutex_; never shrinks
  std::map<int, bool> externalOverIds_;                     // guarded by mutex_
  std::mutex actionsMutex_;  // guards actions_
  std::mutex mutex_;         // guards externalOverIds_
};

}  // namespace core
}  // namespace qlm
