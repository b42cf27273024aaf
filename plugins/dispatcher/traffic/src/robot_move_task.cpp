// RobotMoveTask: the move task as the robot receives it, and the map-switch
// step.
#include "traffic/robot_move_task.h"

#include "orders/order_ids.h"
#include "utils/logger/logger.h"

namespace {

// Fractions this close to 1 are sent as a whole edge.
constexpr double kWholeEdge = 1.0 - 0.000001;
const char* const kSwitchMapScript = "syspy/switchMap.py";
const char* const kScriptOperation = "Script";

}  // namespace

nlohmann::json RobotMoveTask::toJSON() const {
  // nlohmann's default json keeps object members sorted by name, which is
  // the order the robots' logs and our golden texts expect.
  nlohmann::json out = nlohmann::json::object();
  if (operation_args.is_object()) {
    for (const auto& member : operation_args.items()) out[member.key()] = member.value();
  }
  out["percentage"] = percentage < kWholeEdge ? percentage : 1.0;
  out["task_id"] = task_id;
  out["id"] = bin_location.empty() ? id : bin_location;
  out["source_id"] = source_id;
  if (!binTask.empty()) out["binTask"] = binTask;
  if (!goodsId.empty()) out["goodsId"] = goodsId;
  if (!operation.empty()) out["operation"] = operation;
  if (!script_name.empty()) out["script_name"] = script_name;
  if (script_args.is_object()) out["script_args"] = script_args;
  if (reach_angle > 0.0) out["reach_angle"] = reach_angle;
  if (recognize >= 0) out["recognize"] = recognize > 0;
  return out;
}

void RobotMoveTask::generateSwitchMapTask(int32_t pointId, const std::string& switchPoint, const std::string& map,
                                          const std::string& switchMap) {
  id = SELF_POSITION;
  source_id = SELF_POSITION;
  operation = kScriptOperation;
  script_name = kSwitchMapScript;
  script_args = {{"map", map}, {"switchPoint", switchPoint}};
  operation_args = nullptr;
  start_percentage = 0.0;
  percentage = 1.0;
  remaining_length = 0.0;
  reach_angle = -1.0;
  task_id = newUuid();
  stop_at_end = 1;
  source_point_id = pointId;
  target_point_id = pointId;
  recognize = -1;
  switch_map = switchMap;
  QLM_LOG(info, "generateSwitchMapTask", toJSON().dump(), switchPoint, map);
}
