// The scheduler's picture of one robot: the order it executes now and the
// orders lined up after it (RobotSchedule, ScheduleEntry), with where each
// ends, the free containers the robot will have after it and the path cost
// of getting there; and the candidates of the nearest-order search that
// gives idle robots an order (NearestOrderCandidate). Kept by VyrSchedule
// per robot name; copied by the multi-agent planner. No lock of its own:
// used under the dispatcher lock only.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "orders/robot_order.h"
#include "planning/topo_types.h"

class Robot;

// The kind of a robot order as its log text: "NORMAL", "PARK", "CHARGEONLY",
// "NONE", and "UNKNOW" for any other value (so spelled in the logs).
std::string chargeTypeToString(ChargeType type);

// One scheduled order of a robot.
struct ScheduleEntry {
  std::string orderId;        // empty: no order
  std::string simpleOrderId;  // the simple order it belongs to; empty for a plain order
  double cost = -1.0;         // path cost from the previous entry's end to this one's
  int32_t freeContainers = 0;  // free containers after this order
  qlm::algorithm::TopoPos endPosition{-1, -1, 0.0};
  bool isLoad = true;      // its first block's binTask is the load task
  bool published = false;  // the robot has taken it (left TOBEDISPATCHED and CREATED)
  bool complete = true;    // no further blocks will come
};

// One idle robot's offer for a pending order.
struct NearestOrderCandidate {
  std::string robot;
  std::string orderId;
  double cost = 0.0;  // distance, priority and waiting time weighed
  int32_t pointId = -1;  // the point of the order's key route
};

// Cost ascending; a candidate of equal cost is not taken in beside one
// already held (the first stays).
struct NearestOrderLess {
  bool operator()(const NearestOrderCandidate& a, const NearestOrderCandidate& b) const { return a.cost < b.cost; }
};
using NearestOrderSet = std::set<NearestOrderCandidate, NearestOrderLess>;

class RobotSchedule {
 public:
  // The current order `orderId` ends: the first future entry takes its place
  // (none: the current entry becomes empty). Any other id: nothing.
  void removeOrder(const std::string& orderId);
  // No current order, no future entries.
  void clear();
  // Recomputes the free containers after the current and every future entry
  // from what the robot reports and runs.
  void updateFutureContainerNum(const Robot& robot);

  std::vector<ScheduleEntry> futureOrders;  // after the current one, in execution order
  ScheduleEntry currentOrder;               // empty orderId: none
  // Two texts copied with the schedule for its other readers; the
  // scheduler does not use them.
  std::string userText1;
  std::string userText2;
  NearestOrderSet nearestOrders;  // this robot's candidates of the last search
};
