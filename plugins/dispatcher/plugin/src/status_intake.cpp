// Robot status intake, the first step of every pass: the latest robot,
// lift and door statuses taken in, and each robot's dispatch flags derived
// from its status.
#include <algorithm>
#include <vector>

#include "traffic/mapf_steps.h"
#include "utils/logger/logger.h"
#include "vyr/device_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr_dispatcher.h"

namespace {

constexpr uint32_t kConnected = 1;
constexpr uint32_t kRelocConfirmed = 1;
constexpr uint32_t kTaskRunning = 2;
// The statuses' warnings carry the name of the step that reads them, as
// operators filter for it, whichever helper writes them.
constexpr const char* kReadFunction = "VyrDispatcher::readRobotStatuses";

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
  // The subscriber hands its message over: the delivery already copied it
  // on the publisher's thread, and the buffer's earlier content goes back
  // to it as the next delivery's spare. A connected robot's status is
  // swapped out of the buffer rather than copied a second time.
  if (takeSubscriberData(m_status_buffer)) {
    findStatusRobots();
    m_status_kept_whole = statusesNameARobotTwice();
    if (m_status_kept_whole) m_status_whole.CopyFrom(m_status_buffer);
    applyRobotStatuses();
  } else if (m_status_kept_whole) {
    m_status_buffer.CopyFrom(m_status_whole);
    findStatusRobots();
    applyRobotStatuses();
  } else {
    rereadRobotStatuses();
  }
}

void VyrDispatcher::findStatusRobots() {
  m_status_robots.clear();
  for (const auto& status : m_status_buffer.robots_status()) {
    auto it = m_robots.find(status.uuid());
    m_status_robots.push_back(it == m_robots.end() ? nullptr : &it->second);
  }
}

bool VyrDispatcher::statusesNameARobotTwice() {
  std::vector<Robot*> named;
  named.reserve(m_status_robots.size());
  for (Robot* robot : m_status_robots) {
    if (robot) named.push_back(robot);
  }
  std::sort(named.begin(), named.end());
  return std::adjacent_find(named.begin(), named.end()) != named.end();
}

void VyrDispatcher::applyRobotStatuses() {
  const int count = m_status_buffer.robots_status_size();
  m_taken_statuses.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    TakenStatus& taken = m_taken_statuses[static_cast<size_t>(i)];
    taken.uuid.assign(m_status_buffer.robots_status(i).uuid());
    taken.held = false;
    applyRobotStatus(i, m_status_robots[static_cast<size_t>(i)]);
  }
}

void VyrDispatcher::applyRobotStatus(int index, Robot* robot) {
  auto& status = *m_status_buffer.mutable_robots_status(index);
  if (!robot) {
    QLM_LOG_FN(warning, kReadFunction, std::string("Text"),
               m_taken_statuses[static_cast<size_t>(index)].uuid + " is not in the scene!!!");
    return;
  }
  if (status.connection_status() == kConnected) {
    robot->status.Swap(&status);
    m_taken_statuses[static_cast<size_t>(index)].held = true;
    robot->updateRobotToPoPos();
  } else {
    // A robot that is not connected keeps the rest of its last status.
    robot->status.set_connection_status(status.connection_status());
    QLM_LOG_FN(warning, kReadFunction, std::string("Text"), "cannot connect to " + robot->name);
  }
}

// No new message since the last read: every robot ends as reading the same
// message again would leave it. A robot holding its entry would swap in an
// equal status, so it only updates its position again; every other entry
// (a robot not connected, a uuid not in the scene, a robot that joined the
// scene since) is read again from the buffer, where it is as received.
void VyrDispatcher::rereadRobotStatuses() {
  const int count = m_status_buffer.robots_status_size();
  for (int i = 0; i < count; ++i) {
    const TakenStatus& taken = m_taken_statuses[static_cast<size_t>(i)];
    auto it = m_robots.find(taken.uuid);
    Robot* robot = it == m_robots.end() ? nullptr : &it->second;
    if (taken.held && robot) {
      robot->updateRobotToPoPos();
    } else {
      applyRobotStatus(i, robot);
    }
  }
}

void VyrDispatcher::returnTakenStatus(const Robot& robot) {
  for (size_t i = 0; i < m_taken_statuses.size(); ++i) {
    TakenStatus& taken = m_taken_statuses[i];
    if (!taken.held || taken.uuid != robot.name) continue;
    m_status_buffer.mutable_robots_status(static_cast<int>(i))->CopyFrom(robot.status);
    taken.held = false;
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
