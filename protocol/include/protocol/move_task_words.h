// Words of the move-task list a robot is sent (request 3066) that both ends
// of the robot link read: the dispatcher writes them, robots and the robot
// simulator act on them.
#pragma once

namespace qlm::protocol {

// The source or target id of a task that runs where the robot stands (an
// action without a drive).
constexpr const char* SELF_POSITION = "SELF_POSITION";

}  // namespace qlm::protocol
