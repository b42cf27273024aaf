// Lift: which robots are about to drive into or out of the lift, the window
// cut at the lift until it stands ready, and the calls that send it to an
// area or close its door.
#include "traffic/lift.h"

#include <cmath>
#include <sstream>

#include "stopwatch.h"
#include "traffic/block_group_chain.h"
#include "traffic/dispatch_site.h"
#include "traffic/device_provider.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

namespace {

constexpr int64_t kCallGapNs = 2000000000;  // calls to the lift's plug-in at least 2 s apart
constexpr uint32_t kStandsReady = 2;        // lift_state: standing in an area and free
const char* const kDoorClosed = "CLOSE";
const char* const kCloseDoor = "CLOSEDOOR";
constexpr double kInCabinDist = 0.3;  // a robot this close to a switch point of the lift stands in it

}  // namespace

std::string liftActionText(int32_t action) {
  switch (action) {
    case LiftRobotAction::ENTER:
      return "enter";
    case LiftRobotAction::LEAVE:
      return "leave";
    case LiftRobotAction::IGNORE:
      return "ignore";
    default:
      return "UNKNOW";  // so spelled in the logs operators read
  }
}

Lift::Lift() : lastCall(steadyNowNs()) {}

void Lift::resetRobotActions() {
  actions.clear();
  if (!dispatcher) return;
  for (const auto& robot : dispatcher->m_robots) actions[robot.first] = LiftRobotAction();
}

std::string Lift::robotInCabin(const Robot& robot) const {
  if (!dispatcher) return std::string();
  for (const auto& entry : dispatcher->m_robots) {
    const Robot& other = entry.second;
    if (&other == &robot || other.ignoredNotFinishing()) continue;
    for (const qlm::algorithm::TopoPos& position : other.topoPositions) {
      const int32_t id = position.percentage >= 0.5 ? position.targetId : position.sourceId;
      const qlm::algorithm::Landmark point = other.getLandmark(id, false);
      if (switchPoints.count(point.name) && std::hypot(point.x - other.x, point.y - other.y) < kInCabinDist) {
        return other.name;
      }
    }
  }
  return std::string();
}

WaitEdge Lift::liftWait(const Robot& robot) const {
  WaitEdge wait{robot.name, name, true, WaitEdge::LIFT, name, ""};
  const std::string inCabin = robotInCabin(robot);
  if (!inCabin.empty()) {
    wait.holder = inCabin;
    wait.outside = false;
  }
  return wait;
}

void Lift::modifyTask(Robot& robot, std::vector<RobotMoveTask>& tasks, std::vector<RobotMoveTask>& window) {
  int32_t e = -1;
  int32_t c = -1;
  int32_t a = LiftRobotAction::IGNORE;
  std::string target;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const RobotMoveTask& step = tasks[i];
    // Map-switch steps the executor inserted are not looked at.
    if (!step.switch_map.empty()) continue;
    const qlm::algorithm::Landmark src = robot.getLandmark(step.source_point_id, false);
    const qlm::algorithm::Landmark tgt = robot.getLandmark(step.target_point_id, false);
    if (tgt.switchMap && switchPoints.count(tgt.name)) {
      e = static_cast<int32_t>(i);
      a = LiftRobotAction::ENTER;
      target = src.area;
      break;
    }
    const bool fromThisLift = src.switchMap && switchPoints.count(src.name) > 0;
    if (i == 0) {
      if (fromThisLift && step.id != SELF_POSITION) {
        e = 0;
        a = LiftRobotAction::LEAVE;
        target = tgt.area;
        c = readyIn(target) ? 1 : 0;
        break;
      }
    } else if (fromThisLift && step.id == SELF_POSITION) {
      a = LiftRobotAction::LEAVE;  // logged only
    }
  }
  // The robot waits for the lift clear of the block groups it can leave
  // only into the lift: waiting in front of the lift, it would keep them.
  bool beforeChain = false;
  if (e >= 0 && a == LiftRobotAction::ENTER) {
    // Into the ready lift, but not beyond that step. A robot still in the
    // cabin (it may have switched to the other floor's map already, where
    // the collision step does not see it) keeps the lift taken: the lift
    // carries one robot at a time.
    c = readyIn(target) && robotInCabin(robot).empty() ? e + 1 : e;
    if (c == e && dispatcher) {
      const GroupChain chain = groupChainAhead(*dispatcher, robot, tasks, static_cast<size_t>(e));
      if (chain.entry != GroupChain::kNone && chain.exit == static_cast<size_t>(e)) {
        c = static_cast<int32_t>(chain.entry);
        beforeChain = true;
      }
    }
  }

  std::ostringstream text;
  text << robot.name << "|" << e << "|" << c << "|" << liftActionText(a) << "|" << target << "|";
  if (c >= 0 && static_cast<size_t>(c) < window.size()) {
    window.erase(window.begin() + c, window.end());
    if (window.empty() && dispatcher) dispatcher->m_wait_for.add(liftWait(robot));
  }

  LiftRobotAction& entry = actions[robot.name];
  entry.action = LiftRobotAction::IGNORE;
  entry.area = target;
  if (e >= 0) {
    if (e == 0 || a != LiftRobotAction::ENTER) {
      entry.action = a;
      text << 0 << "|";
    } else {
      double d = 0.0;
      for (int32_t i = 0; i < e; ++i) d += tasks[static_cast<size_t>(i)].remaining_length;
      text << d << "|";
      // Waiting away from the lift, the robot calls it from afar.
      if (dispatcher && (beforeChain || d <= dispatcher->OpenLiftDist.get())) entry.action = LiftRobotAction::ENTER;
    }
  }
  text << window.size();
  QLM_LOG(debug, "modifyTask", name, text.str());
}

void Lift::run() {
  std::string reasons;
  for (const auto& reason : status.unavailable_reason()) {
    reasons += "(" + std::to_string(reason.error_code()) + "|" + reason.error_reason() + ")";
  }
  // A robot that must get out is served first (the first in name order);
  // otherwise the last robot in name order that waits to enter.
  int32_t a = LiftRobotAction::IGNORE;
  std::string target;
  int32_t counted = 0;
  for (const auto& entry : actions) {
    const LiftRobotAction& need = entry.second;
    if (need.action == LiftRobotAction::LEAVE) {
      a = LiftRobotAction::LEAVE;
      target = need.area;
      ++counted;
      break;
    }
    if (need.action == LiftRobotAction::ENTER && !need.area.empty()) {
      a = LiftRobotAction::ENTER;
      target = need.area;
      ++counted;
    }
  }
  callAllowed = canCall();
  QLM_LOG(debug, "LiftNewStatus", name, status.connection_status(), status.lift_state(), status.available(),
          status.lift_current_area(), target, reasons, hasDoor, status.doorstatus(), commandPeriod, callAllowed,
          liftActionText(a), counted);

  const bool doorNotClosed = hasDoor && status.doorstatus() != kDoorClosed;
  if (target.empty()) {
    if (a == LiftRobotAction::LEAVE && doorNotClosed) closeDoor();
    return;
  }
  if (a == LiftRobotAction::ENTER || !hasDoor || status.lift_current_area() == target) {
    // Where the robot waits, or where it must get out: the lift opens there.
    callLift(target);
  } else if (doorNotClosed) {
    closeDoor();
  } else {
    callLift(target);
  }
}

bool Lift::readyIn(const std::string& area) const {
  return area == status.lift_current_area() && status.lift_state() == kStandsReady &&
         (!hasDoor || status.doorstatus() != kDoorClosed);
}

bool Lift::canCall() {
  const int64_t now = steadyNowNs();
  if (now - lastCall <= kCallGapNs) return false;
  lastCall = now;
  return true;
}

void Lift::callLift(const std::string& area) {
  if (callAllowed && dispatcher) dispatcher->actions->callLift(pluginName(), name, area);
}

void Lift::closeDoor() {
  if (callAllowed && hasDoor && dispatcher) {
    dispatcher->actions->callLift(pluginName(), name, std::string(kCloseDoor));
  }
}

std::string Lift::pluginName() const {
  return device_provider::serving(device_provider::Device::Lift, simulated,
                                  dispatcher ? dispatcher->LiftProvider.get() : std::string());
}
