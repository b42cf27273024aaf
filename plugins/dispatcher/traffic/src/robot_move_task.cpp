// RobotMoveTask: the move task as sent to the robot. Placeholders until the
// executor is built.
#include "traffic/robot_move_task.h"

nlohmann::json RobotMoveTask::toJSON() const { return nlohmann::json::object(); }

void RobotMoveTask::generateSwitchMapTask(int32_t, const std::string&, const std::string&, const std::string&) {}
