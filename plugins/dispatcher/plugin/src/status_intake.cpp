// Robot status intake, the first step of every pass: the latest robot,
// lift and door statuses taken in, and each robot's dispatch flags derived
// from its status.
#include "traffic/mapf_steps.h"
#include "utils/logger/logger.h"
#include "vyr/device_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr_dispatcher.h"

namespace {

constexpr uint32_t kConnected = 1;
constexpr uint32_t kRelocConfirmed = 1;
constexpr uint32_t kTaskRunning = 2;

std::string dispatchableWord(Dispatchable dispatchable) {
  if (dispatchable == kDispatchable) return "dispatchable";
  if (dispatchable == kUndispatchable) return "unignore and undispatchable";
  return "unknow state";  // so spelled in the status texts operators read
}

bool runsAnOrder(ORDERSTATE state) {
  return state == ORDERSTATE::CREATED || state == ORDERSTATE::RUNNING || state == ORDERSTATE::SUSPENDED ||
         state == ORDERSTATE::FAILED;
}

}  // namespace

void VyrDispatcher::updateRobotStatus() {
  m_topology.parkPointShares.clear();
  m_topology.chargePointShares.clear();
  readRobotStatuses();
  bool foundDisconnected = false;
  std::string disconnectText;
  for (auto& robot : m_robots) updateRobotFlags(robot.second, foundDisconnected, disconnectText);
  m_disconnect_text = disconnectText;
  // Only looked for while set, so once clear it stays clear.
  m_reboot_disconnect = foundDisconnected;
  readDeviceStatuses();
}

void VyrDispatcher::readRobotStatuses() {
  // The subscriber's copy is this pass's own: a connected robot's status is
  // swapped out of it rather than copied a second time. The buffer is kept
  // from pass to pass: cleared, it holds on to the robots' earlier statuses
  // it took in the swaps, and the copy fills those again instead of
  // allocating a thousand new ones.
  qlm::protocol::vyr::Message_RobotsStatus& statuses = m_status_buffer;
  statuses.Clear();
  getSubscriberData(statuses);
  for (auto& status : *statuses.mutable_robots_status()) {
    auto it = m_robots.find(status.uuid());
    if (it == m_robots.end()) {
      QLM_LOG_TEXT(warning, status.uuid() + " is not in the scene!!!");
      continue;
    }
    Robot& robot = it->second;
    if (status.connection_status() == kConnected) {
      robot.status.Swap(&status);
      robot.updateRobotToPoPos();
    } else {
      // A robot that is not connected keeps the rest of its last status.
      robot.status.set_connection_status(status.connection_status());
      QLM_LOG_TEXT(warning, "cannot connect to " + robot.name);
    }
  }
}

void VyrDispatcher::updateRobotFlags(Robot& robot, bool& foundDisconnected, std::string& disconnectText) {
  robot.commandJson.clear();
  robot.command.Clear();
  const auto& status = robot.status;
  robot.notReady = status.reloc_status() != kRelocConfirmed;
  robot.connected = status.connection_status() == kConnected;
  if (m_reboot_disconnect && !robot.connected && robot.dispatchable != kIgnored) {
    foundDisconnected = true;
    disconnectText += "(" + robot.name + " is " + dispatchableWord(robot.dispatchable) + ")";
  }
  robot.lowBattery = robot.chargeOnly > status.battery().percetage();
  const auto& lock = status.lock_info();
  robot.controlState = !lock.locked() ? kNotLocked : (lock.nick_name() == m_identity ? kLockedByThis : kLockedByOther);
  const qlm::algorithm::TopoGraph* topology = groupTopology(robot.group);
  robot.currentMapInGroup = topology && topology->mapAreas.count(status.current_map()) > 0;
  robot.underControl = false;
  if (robot.connected && robot.controlState == kLockedByThis && !robot.notReady &&
      (robot.dispatchable == kDispatchable || robot.finishCurrentOrders) && robot.currentMapInGroup) {
    robot.underControl = true;
    if (robot.lockRequested) {
      robot.lockRequested = false;
      if (robot.taskExcutor.inRunningExternalTask()) {
        robot.taskDispatcher.reset();
        robot.taskExcutor.reset();
        if (MAPF.get() && !m_mapf_init_pending && !m_mapf_not_ready) {
          mapf::MapfContext& context = mapf::MapfContext::instance();
          auto agent = context.agentOfRobot.find(robot.name);
          if (agent != context.agentOfRobot.end() && agent->second < context.tasks.size()) {
            context.tasks[agent->second] = mapf::AgentTask();
            QLM_LOG(debug, "MAPF", "Reset MAPF Task by External Task", robot.name, agent->second,
                    context.tasks.size());
          }
        }
      }
    }
  }
  if (!robot.underControl && runsAnOrder(robot.dispatchState)) {
    QLM_LOG(debug, robot.name, "robot is running loss control!");
  }
  if (AutoLock.get() && !lock.locked() && robot.connected) setLock(robot.name);
  if (robot.paused && status.moves_status().task_status() == kTaskRunning) gotoSitePause(robot.name);
  QLM_LOG(debug, robot.name, "GET", status.connection_status(), status.current_map(), status.reloc_status(),
          lock.locked(), lock.nick_name(), robot.dispatchState, robot.underControl, robot.dispatchable,
          robot.connected, robot.controlState, robot.notReady, status.battery().is_charging(),
          status.battery().percetage(), robot.lockRequested, robot.lowBattery, robot.currentMap,
          robot.currentMapInGroup, robot.finishCurrentOrders, robot.paused);
}

void VyrDispatcher::readDeviceStatuses() {
  qlm::protocol::vyr::Message_LiftsStatus lifts;
  getSubscriberData(lifts);
  for (const auto& status : lifts.lifts()) {
    auto it = m_lifts.find(status.name());
    if (it == m_lifts.end()) {
      QLM_LOG_TEXT(warning, "lift " + status.name() + " is not in the scene!!!");
      continue;
    }
    it->second.status.CopyFrom(status);
    if (status.connection_status() != kConnected) QLM_LOG_TEXT(warning, "cannot connect to " + status.name());
  }
  qlm::protocol::vyr::Message_DoorsStatus doors;
  getSubscriberData(doors);
  for (const auto& status : doors.doors()) {
    auto it = m_doors.find(status.name());
    if (it == m_doors.end()) {
      // No blank after "door": the text operators search for.
      QLM_LOG_TEXT(warning, "door" + status.name() + " is not in the scene!!!");
      continue;
    }
    it->second.status.CopyFrom(status);
    if (!status.connected()) QLM_LOG_TEXT(warning, "cannot connect to " + status.name());
  }
  for (auto& door : m_doors) door.second.clearRequests();
  for (auto& lift : m_lifts) lift.second.resetRobotActions();
}
