// Automatic charge and park orders: once per pass, each idle robot whose
// battery runs low gets a charge order, and each idle robot that is not on a
// park point gets a park order once the wish has lasted long enough.
// Automatic orders of robots that left the dispatcher's control are
// terminated, and robots without usable points are reported in the error
// table.
#include <string>

#include <nlohmann/json.hpp>

#include "dispatcher_errors.h"
#include "error_table.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

constexpr uint16_t kWarningNoFreeParkPoint = 54000;
constexpr uint16_t kWarningNoFreeChargePoint = 54001;

// Idle: the block step left no order running.
bool runStateIdle(const Robot& robot) {
  return robot.dispatchState == ORDERSTATE::FINISHED || robot.dispatchState == ORDERSTATE::STOPPED ||
         robot.dispatchState == ORDERSTATE::NONE;
}

bool isAutoOrder(ChargeType type) {
  return type == ChargeType::PARK || type == ChargeType::CHARGEONLY || type == ChargeType::CHARGENEED;
}

// The robot lists of one pass, each name followed by ",".
struct PointReport {
  std::string noChargePoint;    // robots without any charge point
  std::string noParkPoint;      // robots without any park point
  std::string noFreeParkPoint;  // park points all unreachable or taken
  std::string noFreeChargePoint;
};

}  // namespace

void VyrDispatcher::updateAutoOrder() {
  if (m_reboot_disconnect) return;
  const bool autoCharge = AutoCharge.get();
  const bool autoPark = AutoPark.get();

  // The wish of each robot.
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    ChargeType wish = ChargeType::NONE;
    const std::string curId = robot.getCurOrderId();
    const std::string nextId = robot.getNextOrderId();
    if (!robot.underControl) {
      robot.autoOrderKind = wish;
      RobotOrder* order = nextId == curId ? m_order_manager.getOrder(curId) : nullptr;
      if (order && isAutoOrder(order->type)) {
        const uint32_t type = static_cast<uint32_t>(order->type);
        robot.terminate(curId);
        m_order_manager.terminate(curId, true);
        QLM_LOG(debug, robot.name, "terminateAutoOrder", "losingControl", type);
      }
      continue;
    }
    const double level = robot.status.battery().percetage();
    const bool charging = robot.isCharging();
    const bool stillCharging = charging && robot.chargedFull > level;
    const bool needsCharge = !charging && robot.chargeNeed > level;
    // Idle: the current order is over and no new order waits for the robot.
    const bool idle = runStateIdle(robot) && nextId == curId;
    if (autoCharge && needsCharge) {
      if (idle && !robot.lowBattery) {
        wish = ChargeType::CHARGENEED;
      } else if (robot.lowBattery && runStateIdle(robot)) {
        wish = ChargeType::CHARGEONLY;
      }
    } else if (autoPark && !stillCharging && idle && !robot.inParkPoint()) {
      wish = ChargeType::PARK;
    }
    robot.autoOrderKind = wish;
    QLM_LOG(debug, robot.name, "updateAutoOrder", robot.underControl, autoCharge, autoPark, needsCharge,
            stillCharging, robot.lowBattery, robot.chargeNeed, curId, nextId, static_cast<uint32_t>(wish));
  }

  // The orders.
  PointReport report;
  for (auto& entry : m_robots) {
    Robot& robot = entry.second;
    if (robot.getChargePointCount() == 0 && autoCharge) report.noChargePoint += robot.name + ",";
    if (robot.getParkPointCount() == 0 && autoPark) report.noParkPoint += robot.name + ",";

    const ChargeType wish = robot.autoOrderKind;
    nlohmann::json order;
    std::string point;
    // Park at the nearest free park point; listed when none is free.
    auto tryPark = [&](const std::string& suffix) {
      if (robot.getFastParkPoint(point)) {
        m_order_manager.generateParkOrder(order, point, robot.name);
        return true;
      }
      if (robot.getParkPointCount() > 0) {
        report.noFreeParkPoint += robot.name + ",";
        QLM_LOG(debug, robot.name, "HaveNoFreeParkPoint" + suffix);
      }
      return false;
    };
    auto tryCharge = [&](ChargeType kind, const std::string& suffix) {
      if (robot.getFastChargePoint(point)) {
        QLM_LOG(debug, robot.name, "generateChargeOrder" + suffix, point);
        m_order_manager.generateChargeOrder(order, point, robot.name, kind);
        return;
      }
      if (autoPark && !robot.inParkPoint() && tryPark(suffix)) {
        QLM_LOG(debug, robot.name, "ParkSinceNoChargePoints" + suffix, point);
        return;
      }
      if (robot.getChargePointCount() > 0) {
        report.noFreeChargePoint += robot.name + ",";
        QLM_LOG(debug, robot.name, "HaveNoFreeChargePoint" + suffix);
      }
    };

    if (wish == ChargeType::PARK) {
      resetElapsed(robot.chargeTimer);
      const double waited = elapsedSeconds(robot.idleTimer);
      const double startParkTime = StartParkTime.get();
      if (startParkTime > waited) {
        QLM_LOG(debug, robot.name, "DelayParkTime", startParkTime, waited);
      } else {
        if (tryPark("")) QLM_LOG(debug, robot.name, "generateParkOrder", point);
        QLM_LOG(debug, robot.name, "autoParkOrder", robot.getParkPointCount(), robot.underControl);
      }
    } else if (wish == ChargeType::CHARGENEED) {
      resetElapsed(robot.idleTimer);
      const double waited = elapsedSeconds(robot.chargeTimer);
      const double startChargeTime = StartChargeTime.get();
      if (startChargeTime > waited) {
        QLM_LOG(debug, robot.name, "DelayChargeNeed", startChargeTime, waited);
      } else {
        tryCharge(ChargeType::CHARGENEED, " (Need)");
      }
    } else if (wish == ChargeType::CHARGEONLY) {
      robot.restartTimers();
      tryCharge(ChargeType::CHARGEONLY, " (Only)");
    } else {
      robot.restartTimers();
    }

    auto body = order.find("body");
    if (body == order.end() || !body->is_object()) continue;
    auto id = body->find("id");
    if (id == body->end() || !id->is_string()) continue;
    const std::string orderId = id->get<std::string>();
    m_order_manager.addOrder(*body, wish);
    robot.setNextOrderId(orderId);
    QLM_LOG(debug, robot.name, "addAutoOrder", orderId, static_cast<uint32_t>(wish));
  }

  keepWarning(kWarningNoFreeChargePoint, !report.noFreeChargePoint.empty() && autoCharge,
              report.noFreeChargePoint + " unable to reach charge point.");
  keepWarning(kWarningNoFreeParkPoint, !report.noFreeParkPoint.empty() && autoPark,
              report.noFreeParkPoint + " unable to reach park point.");
  keepError(kErrorNoParkPoint, !report.noParkPoint.empty() && !MAPF_MovablePark.get(),
            report.noParkPoint + " have no park point in map.");
  keepError(kErrorNoChargePoint, !report.noChargePoint.empty(), report.noChargePoint + " have no charge point in map.");
}
