// The request record a robot request travels in: built here, on the floor
// of the robots, so that a robot can write its own move-task list; sending
// it is the plug-in's job (VyrDispatcher::sendRobotRequest).
#include "traffic/robot_requests.h"

#include <string>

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
