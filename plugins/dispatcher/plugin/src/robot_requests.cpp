// Robot requests and robot control: the one sender of immediate requests
// and the operator's robot operations (lock, pause, dispatchable status,
// pause in a region). The move-task lists of a pass are gathered by the
// cycle output (cycle_output.cpp).
#include "traffic/robot_requests.h"

#include <string>
#include <vector>

#include "storekeep/dispatcher_storage.h"
#include "traffic/robot_shape.h"

#include "dispatcher_errors.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

// The robots, in name order, whose footprint at their pose overlaps the
// mutex region `regionName`; none when there is no such region.
std::vector<std::string> robotsInRegion(const VyrDispatcher& d, const std::string& regionName) {
  std::vector<std::string> names;
  auto region = d.m_topology.mutexRegions.find(regionName);
  // An unknown region gives an empty list, so pausing or resuming by that name sends nothing.
  if (region == d.m_topology.mutexRegions.end()) return names;
  for (const auto& entry : d.m_robots) {
    const Robot& robot = entry.second;
    // Without a shape there is no footprint to test, so such a robot is never reported as inside
    // the region.
    if (!robot.shape) continue;
    if (motion_plan::shapeOverlapsPolygon({robot.x, robot.y, robot.theta}, *robot.shape, region->second.polygon)) {
      names.push_back(robot.name);
    }
  }
  return names;
}

}  // namespace

// Publishes one message holding a single command. The name is not looked up, so a request also
// goes out for a robot missing from m_robots; the callers below that change robot state do their
// own lookup.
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

void VyrDispatcher::setLock(const std::string& name) {
  sendRobotRequest(name, robot_requests::LOCK, {{"nick_name", m_identity}});
  // The request is sent in any case; the mark is set just for a known robot that this dispatcher
  // does not hold already.
  auto it = m_robots.find(name);
  if (it != m_robots.end() && it->second.controlState != kLockedByThis) it->second.lockRequested = true;
}

void VyrDispatcher::setUnLock(const std::string& name) { sendRobotRequest(name, robot_requests::UNLOCK); }

void VyrDispatcher::reLocConfirm(const std::string& name) {
  sendRobotRequest(name, robot_requests::CONFIRM_LOCATION, {{"nick_name", m_identity}});
}

void VyrDispatcher::gotoSitePause(const std::string& name) {
  sendRobotRequest(name, robot_requests::PAUSE);
  auto it = m_robots.find(name);
  // The flag follows the request at once, without waiting for the robot to confirm. gotoSiteResume
  // lowers it in the same way.
  if (it != m_robots.end()) it->second.paused = true;
}

void VyrDispatcher::gotoSiteResume(const std::string& name) {
  sendRobotRequest(name, robot_requests::RESUME);
  auto it = m_robots.find(name);
  if (it != m_robots.end()) it->second.paused = false;
}

void VyrDispatcher::gotoSiteCancel(const std::string& name) { sendRobotRequest(name, robot_requests::CANCEL); }

void VyrDispatcher::clearRobotAllError(const std::string& name) {
  sendRobotRequest(name, robot_requests::CLEAR_ALL_ERRORS);
}

void VyrDispatcher::setDispatchable(const std::string& name) {
  QLM_LOG_TEXT(info, "setDispatchable " + name);
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  it->second.dispatchable = kDispatchable;
  it->second.finishCurrentOrders = false;
  // The stored number stands for the status: 0 here, 1 in setUndispatchable and 2 in setIgnore.
  // The three must stay distinct and in step with whatever reads the table.
  qlm::utils::db::dispatcherStorage().updateRobotDispatchable(name, 0);
}

// Unlike setIgnore, this leaves the robot's task alone and adds kRobotErrorBlocked. For an unknown
// robot nothing changes, in memory or in storage.
void VyrDispatcher::setUndispatchable(const std::string& name, bool finishedCurrentOrders) {
  QLM_LOG_TEXT(info, "setUndispatchable " + name + " " + (finishedCurrentOrders ? "1" : "0"));
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  it->second.addErrorCode(kRobotErrorBlocked);
  it->second.dispatchable = kUndispatchable;
  it->second.finishCurrentOrders = finishedCurrentOrders;
  qlm::utils::db::dispatcherStorage().updateRobotDispatchable(name, 1);
}

void VyrDispatcher::setIgnore(const std::string& name, bool finishedCurrentOrders) {
  QLM_LOG_TEXT(info, "setIgnore " + name + " " + (finishedCurrentOrders ? "1" : "0"));
  auto it = m_robots.find(name);
  if (it == m_robots.end()) return;
  // The task is dropped even when finishedCurrentOrders is true; that choice is merely recorded in
  // the flag below.
  it->second.resetTask();
  it->second.dispatchable = kIgnored;
  it->second.finishCurrentOrders = finishedCurrentOrders;
  qlm::utils::db::dispatcherStorage().updateRobotDispatchable(name, 2);
}

// The robots are picked by their poses at the time of the call; one that enters the region later
// is not paused by it.
void VyrDispatcher::pauseRobotsInBlock(const std::string& blockName) {
  for (const auto& name : robotsInRegion(*this, blockName)) gotoSitePause(name);
}

// Membership is worked out anew, not remembered from the pause. A robot that has since left the
// region is not resumed here, and one inside it is resumed whatever paused it.
void VyrDispatcher::resumeRobotsInBlock(const std::string& blockName) {
  for (const auto& name : robotsInRegion(*this, blockName)) gotoSiteResume(name);
}
