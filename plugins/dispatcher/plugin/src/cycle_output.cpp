// The output step of every pass (postProcess): the order log, the
// dispatcher status (an order's text built again only when it changed), the robots' move-task lists gathered into one message,
// the robots' errors in the process-wide error table and error 52113 for
// the robots still disconnected after a start.
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "dispatcher_errors.h"
#include "order_text_cache.h"
#include "traffic/robot_requests.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr_dispatcher.h"

namespace {

constexpr const char* kDisconnectedText = "Unignore robot is disconnect: ";  // so spelled in the texts operators read

// The number of move tasks of a pending move-task-list request; 0 when the
// robot's request is not one or its list is empty.
size_t moveTaskCount(const Robot& robot) {
  const auto& command = robot.command;
  if (command.port() != robot_requests::MOVE_TASK_LIST.port || command.code() != robot_requests::MOVE_TASK_LIST.code)
    return 0;
  if (!robot.commandJson.is_object()) return 0;
  // A request whose list is missing or is not an array counts as 0 like an empty one, so
  // sendMoveTaskLists leaves it out of the message.
  auto list = robot.commandJson.find("move_task_list");
  if (list == robot.commandJson.end() || !list->is_array()) return 0;
  return list->size();
}

// An id without a landmark, or a missing topology, gives an empty name, so a path entry is still
// written with that end left blank.
std::string pointName(const qlm::algorithm::TopoGraph* topology, int32_t id) {
  if (!topology) return std::string();
  auto it = topology->landmarks.find(id);
  return it == topology->landmarks.end() ? std::string() : it->second.name;
}

// The robot's occupied resources: area, held block groups, avoid circle
// and occupied path.
void fillOccupiedResources(const Robot& robot, qlm::protocol::vyr::Message_AreaResourcesOccupiedStatus& area) {
  area.set_area_name(robot.currentMap);
  for (const auto& group : robot.heldBlockGroups) area.add_blocks_occupied()->set_name(group);
  auto* avoid = area.mutable_avoidobs_area_occupied();
  if (robot.avoiding) {
    avoid->set_x(robot.avoidCenterX);
    avoid->set_y(robot.avoidCenterY);
    avoid->set_radius(robot.avoidRadius);
  } else {
    // The circle is filled in even when the robot avoids nothing. Since (0, 0) can be a real
    // position, the negative radius is what marks it as absent.
    avoid->set_x(0.0);
    avoid->set_y(0.0);
    avoid->set_radius(-1.0);
  }
  // Segments hold only ids, and their names come from the topology. Without one the path stays
  // empty, while the area, groups and circle set above remain.
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology) return;
  for (const auto& segment : robot.occupiedPath.segments) {
    // A segment with a negative id at either end is left out. occupiedResourcesText makes the same
    // test, so the log and the message list the same segments.
    if (segment.fromId < 0 || segment.toId < 0) continue;
    auto* path = area.add_path_occupied();
    path->set_source_id(pointName(topology, segment.fromId));
    path->set_end_id(pointName(topology, segment.toId));
    path->set_start_percentage(segment.startFraction);
    path->set_end_percentage(segment.endFraction);
  }
}

// The log form of what fillOccupiedResources filled in; built only for a
// debug line that a sink takes.
std::string occupiedResourcesText(const Robot& robot,
                                  const qlm::protocol::vyr::Message_AreaResourcesOccupiedStatus& area) {
  // The circle is read back from the message, so fillOccupiedResources has to run first; the path
  // shows ids instead of names. A robot holding G1, avoiding nothing and occupying the first half
  // of 3 to 4 gives "block:(G1)|avoid:(0,0,-1)|path:(3,4,0,0.5)".
  std::ostringstream logText;
  logText << "block:";
  for (const auto& group : robot.heldBlockGroups) logText << "(" << group << ")";
  const auto& avoid = area.avoidobs_area_occupied();
  logText << "|avoid:(" << avoid.x() << "," << avoid.y() << "," << avoid.radius() << ")|path:";
  if (!robot.groupTopology()) return logText.str();
  for (const auto& segment : robot.occupiedPath.segments) {
    if (segment.fromId < 0 || segment.toId < 0) continue;
    logText << "(" << segment.fromId << "," << segment.toId << "," << segment.startFraction << ","
            << segment.endFraction << ")";
  }
  return logText.str();
}

void logRobotOrders(VyrDispatcher& d) {
  for (const auto& entry : d.m_robots) {
    const Robot& robot = entry.second;
    const RobotOrder* order = robot.currentOrder();
    if (order) {
      QLM_LOG(debug, robot.name, "robotOrderStatus", robot.getOrderSeq(), static_cast<int32_t>(order->state),
              order->complete, static_cast<uint32_t>(order->type), order->joinable, compactJson(order->orderJson()));
    } else {
      // Fixed values fill the columns of the order, so the line has as many fields as the one
      // above.
      QLM_LOG(debug, robot.name, "robotOrderStatus", robot.getOrderSeq(), 0, false, 4, false, "cannot find order v1");
    }
  }
}

void publishDispatcherStatus(VyrDispatcher& d) {
  // Cleared, the kept message reuses its robots' entries and their texts.
  qlm::protocol::vyr::Message_DispatcherStatus& message = d.m_dispatcher_status;
  // add_robots below appends, so without this the entries of earlier passes would stay and the
  // list would grow with every pass.
  message.Clear();
  for (const auto& entry : d.m_robots) {
    const Robot& robot = entry.second;
    auto* status = message.add_robots();
    status->set_uuid(robot.name);
    status->set_is_under_control(robot.underControl);
    auto* reason = status->mutable_undispatchable_reason();
    // The value is cast by number, so the robot's dispatchable values and the protocol enum must
    // keep the same numbering.
    reason->set_dispatchable_status(
        static_cast<qlm::protocol::vyr::Message_DispatchableReason_DispatchableStatus>(robot.dispatchable));
    // The reason fields tell what stands in the way, hence the negation here and for the map: a
    // connected robot reports false.
    reason->set_disconnect(!robot.connected);
    reason->set_unlock(static_cast<uint32_t>(robot.controlState));
    reason->set_low_battery(robot.lowBattery);
    reason->set_unconfirmed_reloc(robot.notReady);
    reason->set_cur_map_invalid(!robot.currentMapInGroup);
    reason->set_suspended(robot.paused);
    const RobotOrder* order = robot.currentOrder();
    // Without a current order both fields keep the defaults that Clear gave them, so no order text
    // of an earlier pass shows through.
    if (order) {
      status->set_cur_order(d.m_order_texts.text(robot.name, *order));
      status->set_procbusiness(order->type == ChargeType::NORMAL);
    }
    status->set_paused(robot.paused);
    auto* area = status->add_area_resources_occupied();
    fillOccupiedResources(robot, *area);
    QLM_LOG(debug, robot.name, "OccupyRes", area->area_name(), status->area_resources_occupied_size(),
            occupiedResourcesText(robot, *area));
  }
  // Comes after the loop, once each robot with a current order has asked for its text in this
  // pass.
  d.m_order_texts.endPass();
  d.publishTopic(message);
}

void sendMoveTaskLists(VyrDispatcher& d) {
  qlm::protocol::vyr::Message_VyrCMD message;
  for (auto& entry : d.m_robots) {
    Robot& robot = entry.second;
    const size_t count = moveTaskCount(robot);
    if (count > 0) *message.add_robot_cmds() = robot.command;
    if (message.robot_cmds_size() > 0) {
      QLM_LOG(debug, robot.name, "SEND", robot.command.uuid(), robot.command.code(), robot.command.port(), count,
              compactJson(robot.commandJson));
    }
    // Runs for every robot, with or without tasks to send. The command was copied into the message
    // above, so changes made to the robot here cannot reach what is published.
    robot.keepLastMoveTasks();
  }
  if (message.robot_cmds_size() > 0) d.publishTopic(message);
}

// Compares what the robots report now with the codes they list in errorCodes. A code is cleared
// only when no robot has a message for it any more: if A and B both list code 7 and only A still
// reports it, 7 stays raised with A's part alone. Codes that no robot lists or reports are left
// untouched.
void raiseRobotErrors(VyrDispatcher& d) {
  std::set<int32_t> clearedCodes;
  for (const auto& entry : d.m_robots) clearedCodes.insert(entry.second.errorCodes.begin(), entry.second.errorCodes.end());
  std::map<int32_t, std::string> texts;
  for (const auto& entry : d.m_robots) {
    const Robot& robot = entry.second;
    for (const auto& error : robot.errorMsgs) {
      clearedCodes.erase(error.first);
      // Robots sharing a code are joined into one text, such as "(A:o1:blocked)(B:o2:blocked)".
      // The current order id is part of it, so a change of order also changes the text and raises
      // the error again.
      texts[error.first] += "(" + robot.name + ":" + robot.getCurOrderId() + ":" + error.second + ")";
    }
  }
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  const auto raised = codes->errors();
  for (const auto& error : texts) {
    const auto code = static_cast<uint16_t>(error.first);
    auto it = raised.find(code);
    // Set only when the code is new or its text differs, so an unchanged error is not raised again
    // on every pass.
    if (it == raised.end() || it->second.text() != error.second) codes->setError(code, error.second);
  }
  for (int32_t code : clearedCodes) {
    if (codes->errorExists(static_cast<uint16_t>(code))) codes->clearError(static_cast<uint16_t>(code));
  }
}

void raiseDisconnectedAfterStart(VyrDispatcher& d) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  // While this flag is set, updateRobotOrder also keeps the waited orders back. Once it drops, the
  // error is cleared on the next call and later calls find nothing to clear.
  if (!d.m_reboot_disconnect) {
    if (codes->errorExists(kDisconnectedAfterStart)) codes->clearError(kDisconnectedAfterStart);
    return;
  }
  // m_disconnect_text stays the intake's list of the pass; the error
  // carries the whole text.
  const std::string text = kDisconnectedText + d.m_disconnect_text;
  const auto raised = codes->errors();
  auto it = raised.find(kDisconnectedAfterStart);
  // The text carries the list of robots, so the error is set again when that list changes and left
  // alone otherwise.
  if (it == raised.end() || it->second.text() != text) codes->setError(kDisconnectedAfterStart, text);
}

}  // namespace

// The log and the status only read the robots and come first, so they show them as they were
// before sendMoveTaskLists calls keepLastMoveTasks.
void VyrDispatcher::postProcess() {
  logRobotOrders(*this);
  publishDispatcherStatus(*this);
  sendMoveTaskLists(*this);
  raiseRobotErrors(*this);
  raiseDisconnectedAfterStart(*this);
}
