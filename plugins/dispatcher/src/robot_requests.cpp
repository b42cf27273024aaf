// Robot requests: the one sender of immediate requests and the gathering of
// the robots' move-task lists into one message per pass.
#include "traffic/robot_requests.h"

#include "utils/logger/logger.h"
#include "vyr/robot_status.pb.h"
#include "vyr_dispatcher.h"

namespace {

// The number of move tasks of a pending move-task-list request; 0 when the
// robot's request is not one or its list is empty.
size_t moveTaskCount(const Robot& robot) {
  const auto& command = robot.command;
  if (command.port() != robot_requests::MOVE_TASK_LIST.port || command.code() != robot_requests::MOVE_TASK_LIST.code)
    return 0;
  if (!robot.commandJson.is_object()) return 0;
  auto list = robot.commandJson.find("move_task_list");
  if (list == robot.commandJson.end() || !list->is_array()) return 0;
  return list->size();
}

}  // namespace

std::string compactJson(const nlohmann::json& body) {
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

qlm::protocol::vyr::Message_RobotCMD makeRobotCommand(const std::string& robot, const RobotRequest& request,
                                                      const nlohmann::json& body) {
  qlm::protocol::vyr::Message_RobotCMD command;
  command.set_uuid(robot);
  command.set_name("");
  command.set_port(request.port);
  command.set_code(request.code);
  command.set_cmd(body.is_null() ? std::string() : compactJson(body));
  return command;
}

void VyrDispatcher::sendRobotRequest(const std::string& robot, const RobotRequest& request,
                                     const nlohmann::json& body) {
  QLM_LOG_TEXT(info, request.logText);
  qlm::protocol::vyr::Message_VyrCMD message;
  *message.add_robot_cmds() = makeRobotCommand(robot, request, body);
  publishTopic(message);
}

void VyrDispatcher::clearQLMTaskList(const std::string& name) {
  sendRobotRequest(name, robot_requests::CLEAR_TARGET_LIST);
}

void VyrDispatcher::postProcess() {
  qlm::protocol::vyr::Message_VyrCMD message;
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    const size_t count = moveTaskCount(robot);
    if (count > 0) *message.add_robot_cmds() = robot.command;
    if (message.robot_cmds_size() > 0) {
      QLM_LOG(debug, robot.name, "SEND", robot.command.uuid(), robot.command.code(), robot.command.port(), count,
              compactJson(robot.commandJson));
    }
    robot.keepLastMoveTasks();
  }
  if (message.robot_cmds_size() > 0) publishTopic(message);
}
