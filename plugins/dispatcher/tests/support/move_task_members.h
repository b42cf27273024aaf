// Every member of a move task in one text, for comparing two tasks whole.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "traffic/robot_move_task.h"

namespace dispatcher_test {

// JSON members in their text, which tells 1 from 1.0 and 0.0 from -0.0.
// Without the task id when `withId` is false.
inline std::string allMembers(const RobotMoveTask& t, bool withId = true) {
  std::string out;
  for (const std::string* text : {&t.id, &t.source_id, &t.operation, &t.script_name, &t.bin_location, &t.binTask,
                                  &t.goodsId, &t.switch_map}) {
    out += *text + "|";
  }
  if (withId) out += t.task_id + "|";
  out += t.script_args.dump() + "|" + t.operationArgs().dump() + "|";
  for (const double x : {t.start_percentage, t.percentage, t.remaining_length, t.reach_angle}) {
    out += nlohmann::json(x).dump() + "|";
  }
  for (const int32_t x : {t.source_point_id, t.target_point_id, t.stop_at_end, t.recognize}) {
    out += std::to_string(x) + "|";
  }
  return out;
}

}  // namespace dispatcher_test
