// One move task of a robot: a piece of one edge of the road network that the
// robot drives, with what it does at the end. The task dispatcher makes them,
// the executor cuts and sends them ("move_task_list" of request 3066).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/move_task_words.h"

// The location name of a task at the robot's own position.
using qlm::protocol::SELF_POSITION;

class RobotMoveTask {
 public:
  // The operation arguments (see operation_args below); null when none.
  const nlohmann::json& operationArgs() const;
  // The arguments to change, this task's own from here on: a copy of them
  // is made first when other tasks share them. The reference is for the
  // writer's change alone, not to be kept past a copy of the task.
  nlohmann::json& editOperationArgs();
  // Makes `args` this task's own arguments; null for none.
  void setOperationArgs(nlohmann::json args);
  void clearOperationArgs() { operation_args.reset(); }
  // Makes this task's arguments `args` (shared, not copied), a value made
  // by std::make_shared<nlohmann::json> and never changed while shared.
  void shareOperationArgs(const std::shared_ptr<const nlohmann::json>& args) {
    if (operation_args != args) operation_args = args;
  }
  // Whether the two tasks share one copy of their arguments (then they are
  // identical).
  bool sharesOperationArgsWith(const RobotMoveTask& other) const {
    return operation_args == other.operation_args;
  }

  // The task as sent to the robot: the members of an object operation_args,
  // then the task's own keys (which win). Ids, fractions other than the end,
  // the remaining length, stop_at_end and switch_map stay at home.
  nlohmann::json toJSON() const;
  // Fills a fresh task as a map-switch step at point `pointId` (a new task
  // id, stop_at_end set).
  void generateSwitchMapTask(int32_t pointId, const std::string& switchPoint, const std::string& map,
                             const std::string& switchMap);

  std::string id;                 // target point name, or SELF_POSITION
  std::string source_id;          // source point name, or SELF_POSITION
  int32_t source_point_id = -1;
  int32_t target_point_id = -1;
  std::string operation;          // "Wait", the block's operation, "Script"
  std::string script_name;
  std::string bin_location;       // the block's location when it is a bin
  std::string binTask;
  std::string goodsId;
  nlohmann::json script_args;
  double start_percentage = 0.0;  // fraction of the edge where the task starts
  double percentage = 1.0;        // fraction of the edge where it ends
  double remaining_length = 0.0;  // metres still to drive
  double reach_angle = -1.0;      // radians; not positive: unset
  std::string task_id;
  int32_t stop_at_end = 0;        // 1: the window sent ahead ends here
  int32_t recognize = -1;
  std::string switch_map;         // map of a map-switch task; never sent

 private:
  friend void assignMoveTask(RobotMoveTask& to, const RobotMoveTask& from);
  friend void assignMoveTaskKeepingArgs(RobotMoveTask& to, const RobotMoveTask& from);

  // An object's members become top-level keys of the task. Copies of a
  // task share them, never changed while shared (editOperationArgs); null
  // stands for JSON null.
  std::shared_ptr<const nlohmann::json> operation_args;
};

// Makes `out` a copy of the tasks [begin, end), member for member, reusing
// what `out` holds (assignMoveTask), so that a window copied over the last
// pass's copy of nearly the same tasks allocates little. `out` must not
// overlap the source.
void assignMoveTasks(std::vector<RobotMoveTask>& out, const RobotMoveTask* begin, const RobotMoveTask* end);
// Makes `to` a copy of `from`, member for member, written over what `to`
// holds (see assignJsonInPlace; the operation arguments are shared): the
// same result as `to = from`.
void assignMoveTask(RobotMoveTask& to, const RobotMoveTask& from);
// As assignMoveTask, for a caller about to change the arguments: where `to`
// alone held its arguments, they stay its own, written over in place
// (assignJsonInPlace) rather than freed for a copy made later.
void assignMoveTaskKeepingArgs(RobotMoveTask& to, const RobotMoveTask& from);
// Makes `to` a copy of `from` (afterwards identicalJson(to, from)), reusing
// what `to` holds where the two have the same shape: members of both
// objects, array elements, strings and numbers are written over in place,
// so that a task's arguments copied over those of a like task allocate
// little or nothing.
void assignJsonInPlace(nlohmann::json& to, const nlohmann::json& from);
// Whether two JSON values are identical: the same types throughout (an
// integer 1 is not a float 1.0), numbers equal bit for bit (0.0 is not
// -0.0, a NaN equals the same NaN), members in the same order.
bool identicalJson(const nlohmann::json& a, const nlohmann::json& b);
