// The requests the dispatcher sends to robots. Each is one Message_RobotCMD
// (uuid = the robot's name, name empty, the robot port that serves it, the
// request number, the compact JSON body or an empty text) carried in a
// Message_VyrCMD on the dispatcher's command topic. The move-task lists of
// a pass are gathered into one message; every other request is sent at
// once in a message of its own (VyrDispatcher::sendRobotRequest).
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "vyr/robot_status.pb.h"

// One kind of request: the text its sender logs, the port, the number.
struct RobotRequest {
  const char* logText;
  int32_t port;
  int32_t code;
};

namespace robot_requests {
// Body {"move_task_list": [...]}; gathered per pass, logged as "SEND".
constexpr RobotRequest MOVE_TASK_LIST{"", 19206, 3066};
constexpr RobotRequest CLEAR_TARGET_LIST{"robot_task_cleartargetlist_req", 19206, 3067};
constexpr RobotRequest PAUSE{"robot_task_pause_req", 19206, 3001};
constexpr RobotRequest RESUME{"robot_task_resume_req", 19206, 3002};
constexpr RobotRequest CANCEL{"robot_task_cancel_req", 19206, 3003};
// Body {"nick_name": the dispatcher's identity}.
constexpr RobotRequest CONFIRM_LOCATION{"robot_control_comfirmloc_req", 19205, 2003};
// Body {"nick_name": the dispatcher's identity}.
constexpr RobotRequest LOCK{"robot_config_lock_req", 19207, 4005};
constexpr RobotRequest UNLOCK{"robot_config_unlock_req", 19207, 4006};
constexpr RobotRequest CLEAR_ALL_ERRORS{"robot_config_clearallerrors_req", 19207, 4009};
// Body {"goods_id"}.
constexpr RobotRequest CLEAR_GOODS{"ROBOT_OTHER_CLEAR_GOODS_REQ", 19210, 6801};
// Body {"container_name"}.
constexpr RobotRequest CLEAR_CONTAINER{"robot_other_clear_container_req", 19210, 6802};
constexpr RobotRequest CLEAR_ALL_CONTAINERS{"ROBOT_OTHER_CLEAR_ALL_CONTAINERS_GOODS_REQ", 19210, 6803};
// Body {"container_name", "desc", "goods_id"}. The log text ends with a
// blank: peers' logs are searched for it so.
constexpr RobotRequest SET_CONTAINER_GOODS{"ROBOT_OTHER_SET_CONTAINER_GOODS_REQ ", 19210, 6804};
}  // namespace robot_requests

// The request record for `robot`. A null body gives an empty `cmd`; any
// other body is written compactly with its keys in ascending order (a text
// that is not valid UTF-8 has its bad bytes replaced, never throws).
qlm::protocol::vyr::Message_RobotCMD makeRobotCommand(const std::string& robot, const RobotRequest& request,
                                                      const nlohmann::json& body);
// The compact text of a JSON body as requests carry it.
std::string compactJson(const nlohmann::json& body);
