// VyrSchedule: joining a waiting order to a busy robot whose schedule passes
// near the order's target, so one robot carries several orders on one trip;
// and the path operations the scheduler uses everywhere.
#include <cmath>
#include <sstream>
#include <utility>
#include <vector>

#include "scheduling/vyr_schedule.h"
#include "traffic/dispatch_site.h"
#include "utils/logger/logger.h"

namespace {

using qlm::algorithm::TopoPos;

// A cost difference below this counts as none.
constexpr double kCostTolerance = 0.001;

// A position standing on the point itself: source and target are both the point, so code that
// reads either end gets the same id.
TopoPos pointPosition(int32_t id) { return TopoPos{id, id, 1.0}; }

// One place where an order could be inserted into a robot's schedule.
struct JoinCandidate {
  int32_t index = 0;  // 0: right after the current order; i + 1: after future entry i
  // Path cost from the end of the entry in front of the place to the order's target; at least 0
  // and below joinableDist for every candidate collected here.
  double cost = 0.0;
  std::string robot;
};

// Whether `a` is a better choice than `b`: clearly cheaper, or as cheap and
// later in the schedule. The tolerance makes this no strict weak order, so
// candidates are kept in the order found and the first best one is taken.
bool betterJoin(const JoinCandidate& a, const JoinCandidate& b) {
  // Index 1 at cost 3.0004 beats index 0 at 3.0, since the difference of 0.0004 counts as none; at
  // 3.2 it would lose. With equal index too the result is false, so the candidate found first
  // stays.
  if (std::fabs(a.cost - b.cost) >= kCostTolerance) return a.cost < b.cost;
  return a.index > b.index;
}

// One pass in the order found, which a sort could not replace because the comparison is not
// transitive. The result points into `candidates`, so the vector must outlive it unchanged; null
// when it is empty.
const JoinCandidate* bestJoin(const std::vector<JoinCandidate>& candidates) {
  const JoinCandidate* best = nullptr;
  for (const JoinCandidate& c : candidates)
    if (!best || betterJoin(c, *best)) best = &c;
  return best;
}

// Room for one more load: a free container after the current order when
// nothing follows it, and after every queued order.
bool hasRoomForLoad(const std::string& r, const RobotSchedule& schedule, const char* tag, bool log) {
  // The count after the current order decides alone only when nothing follows. With queued orders
  // a full robot may pass here, so the callers test that count again before they offer index 0.
  if (schedule.futureOrders.empty() && schedule.currentOrder.freeContainers <= 0) {
    if (log) QLM_LOG(debug, r, tag, "no free container current");
    return false;
  }
  // One queued order that leaves no free container rules the robot out altogether, even for places
  // before or behind it: counts of 1, 0, 1 are refused.
  for (const ScheduleEntry& e : schedule.futureOrders) {
    if (e.freeContainers < 1) {
      if (log) QLM_LOG(debug, r, tag, "no free container future");
      return false;
    }
  }
  return true;
}

// With "(" and ")|" an entry reads like (A|2.5|1|1|0)|, that is id, cost, free containers, then
// load and published as 1 or 0.
std::string futureText(const RobotSchedule& schedule, const char* open, const char* close) {
  std::ostringstream out;
  for (const ScheduleEntry& e : schedule.futureOrders)
    out << open << e.orderId << "|" << e.cost << "|" << e.freeContainers << "|" << e.isLoad << "|" << e.published
        << close;
  return out.str();
}

}  // namespace

// The group's first robot answers for the whole group, so the id holds for the others only as far
// as they share its map. An unknown or empty group, or a first robot that is not found, gives -1,
// which the order checks below treat as a wrong location.
int32_t VyrSchedule::getLocationPointId(const std::string& location, const std::string& group) {
  auto it = dispatcher->m_group_robots.find(group);
  if (it == dispatcher->m_group_robots.end() || it->second.empty()) return -1;
  const Robot* robot = findRobot(*it->second.begin());
  return robot ? robot->location2Id(location) : -1;
}

// Only the cost is wanted; the path the search fills in is thrown away.
double VyrSchedule::getPathCost(const std::string& robot, const TopoPos& start, int32_t target) {
  std::vector<int32_t> path;
  return dispatcher->m_topology.AStarAlgorithm(robot, start, target, path, false);
}

double VyrSchedule::getPointPathCost(const std::string& robot, int32_t start, int32_t target) {
  return getPathCost(robot, pointPosition(start), target);
}

// Cells as wide as the joinable distance: an order looks at the cells
// around its target only. Where paths may be much shorter than the straight
// distance between their ends (a group's length ratio under one half), the
// grid is not used and every schedule is looked at.
void VyrSchedule::prepareJoins() {
  joinGrid_.reset(joinableDist);
  // Must be set before the loop, because addToJoinGrid does nothing while the grid is not ready.
  joinGridReady_ = true;
  for (const auto& item : robotSchedules) addToJoinGrid(item.first, item.second);
}

// An end point that is no landmark gives no path and so never a join.
void VyrSchedule::addToJoinGrid(const std::string& robot, const RobotSchedule& schedule) {
  // Also called after each successful join, so that the next order of the same cycle finds the
  // ends just added. Outside the join steps there is no grid to keep up.
  if (!joinGridReady_) return;
  qlm::algorithm::Point at;
  const qlm::algorithm::AstarTopology& topology = dispatcher->m_topology;
  if (topology.landmarkPosition(robot, schedule.currentOrder.endPosition.targetId, at)) joinGrid_.add(robot, at);
  for (const ScheduleEntry& e : schedule.futureOrders) {
    if (topology.landmarkPosition(robot, e.endPosition.targetId, at)) joinGrid_.add(robot, at);
  }
}

std::vector<const std::pair<const std::string, RobotSchedule>*> VyrSchedule::joinableSchedules(
    const std::string& group, int32_t point) {
  std::vector<const std::pair<const std::string, RobotSchedule>*> out;
  auto robots = dispatcher->m_group_robots.find(group);
  qlm::algorithm::Point at;
  // Stays 0 unless the grid can be used, and 0 falls under the limit of one half below, which
  // selects the look at every schedule.
  double ratio = 0.0;
  if (joinGridReady_ && robots != dispatcher->m_group_robots.end() && !robots->second.empty()) {
    const std::string& first = *robots->second.begin();
    ratio = dispatcher->m_topology.pathLengthRatio(first);
    if (!dispatcher->m_topology.landmarkPosition(first, point, at)) ratio = 0.0;
  }
  // Written as a negated "less than" so that a joinable distance that is not a number takes the
  // full look too, as a huge or infinite one does.
  if (ratio < 0.5 || !(joinableDist < 1e12)) {
    out.reserve(robotSchedules.size());
    for (const auto& item : robotSchedules) out.push_back(&item);
    return out;
  }
  // Generous: the grid only narrows the robots down, beyondJoin decides.
  const double radius = (std::max(0.0, joinableDist) + 1e-6) / ratio * (1.0 + 1e-6) + 1e-6;
  // A path is at least the ratio times the straight distance, hence the division: 5 m at ratio 0.5
  // gives a radius of about 10 m. As the ratio is never lower here, a look-up visits at most six
  // cells each way.
  for (const std::string& name : joinGrid_.near(at, radius)) {
    // near() returns names in order, just as the map is walked above, so both ways visit robots
    // alike and ties fall the same. The pointers handed out lead into the map and hold only while
    // those schedules stay in it.
    auto found = robotSchedules.find(name);
    if (found != robotSchedules.end()) out.push_back(&*found);
  }
  return out;
}

// A cheap test before the costly path search. With a joinable distance of 5, a bound of 6 saves
// the search; a bound of 4 promises nothing, since the real cost may still be 7, so callers
// compare the searched cost again.
bool VyrSchedule::beyondJoin(const std::string& robot, const TopoPos& from, int32_t point) {
  const double bound = dispatcher->m_topology.pathCostLowerBound(robot, from, point);
  return bound < 0.0 || bound >= joinableDist;
}

// A schedule whose robot left the site or has no group has nothing to do
// with the order being placed: it is skipped, the order goes on.
bool VyrSchedule::mayJoin(const std::string& r, const RobotSchedule& schedule, const std::string& vehicle,
                          const std::string& group, const char* tag) const {
  if (!findRobot(r)) {
    if (detailLog) QLM_LOG(debug, r, tag, "robot is unavailable");
    return false;
  }
  auto robotGroup = dispatcher->m_robot_group.find(r);
  if (robotGroup == dispatcher->m_robot_group.end()) {
    if (detailLog) QLM_LOG(debug, r, tag, "doesn't have group");
    return false;
  }
  // An empty vehicle means the order leaves the choice of robot open.
  if (!vehicle.empty() && vehicle != r) {
    if (detailLog) QLM_LOG(debug, r, tag, "robot name mismatch");
    return false;
  }
  if (robotGroup->second != group) {
    if (detailLog) QLM_LOG(debug, r, tag, "group is different", robotGroup->second, group);
    return false;
  }
  const ScheduleEntry& current = schedule.currentOrder;
  // An idle robot has no trip to join; such robots get their orders from the nearest-order search
  // instead.
  if (schedule.futureOrders.empty() && current.orderId.empty()) {
    if (detailLog) QLM_LOG(debug, r, tag, "no joining order");
    return false;
  }
  // More blocks may still come, so where the current order ends is not settled and no cost from
  // there would hold. This closes the whole schedule, not just the place after the current order.
  if (!current.complete) {
    if (detailLog) QLM_LOG(debug, r, tag, "order is not complete");
    return false;
  }
  return true;
}

// A missing group or an unknown vehicle name stops the order for good. Finding no robot also
// returns false but changes neither the order nor `vehicle`, so the order can still be given out
// another way.
bool VyrSchedule::getRobot(SimpleOrder& order, std::string& vehicle) {
  if (order.group.empty()) {
    stopSimpleOrder(order, 60002, "group name is empty.");
    QLM_LOG(debug, "getRobotS", order.id, "simple order doesn't have group");
    return false;
  }
  if (!vehicle.empty() && !robotSchedules.count(vehicle)) {
    stopSimpleOrder(order, 60003, "robot name is invalid.");
    QLM_LOG(debug, "getRobotS", "robot name is miss match", vehicle);
    return false;
  }
  const int32_t loadPoint = order.loadPointId;
  std::vector<JoinCandidate> candidates;
  for (const auto* item : joinableSchedules(order.group, loadPoint)) {
    const std::string& r = item->first;
    const RobotSchedule& schedule = item->second;
    if (!mayJoin(r, schedule, vehicle, order.group, "getRobotS")) continue;
    const ScheduleEntry& current = schedule.currentOrder;
    if (!hasRoomForLoad(r, schedule, "getRobotS", detailLog)) continue;
    // Needed besides hasRoomForLoad: with 0 free now and 1 after a queued unload the robot passes
    // that test, yet the load must not go in before the unload. Only index 0 is dropped; the
    // places behind queued orders are still tried.
    if (current.freeContainers < 1) {
      if (detailLog) QLM_LOG(debug, r, "getRobotS", "cannot_append_cur_order", current.freeContainers);
    } else if (!beyondJoin(r, current.endPosition, loadPoint)) {
      const double c = getPathCost(r, current.endPosition, loadPoint);
      // A negative cost means no path and must not pass as a very cheap one.
      if (c >= 0 && c < joinableDist) candidates.push_back({0, c, r});
      if (detailLog) QLM_LOG(debug, r, "getRobotS", "current_order", current.endPosition.sourceId, loadPoint, c);
    }
    for (size_t i = 0; i < schedule.futureOrders.size(); ++i) {
      const ScheduleEntry& e = schedule.futureOrders[i];
      // The end of an open order is not known, so neither it nor anything behind it can be joined.
      if (!e.complete) break;
      if (e.freeContainers < 1 || beyondJoin(r, e.endPosition, loadPoint)) continue;
      const double c = getPathCost(r, e.endPosition, loadPoint);
      if (c >= 0 && c < joinableDist) candidates.push_back({static_cast<int32_t>(i + 1), c, r});
      if (detailLog) QLM_LOG(debug, r, "getRobotS", "futrue_order", e.endPosition.sourceId, loadPoint, c);
    }
  }
  const JoinCandidate* k = bestJoin(candidates);
  if (!k) return false;
  QLM_LOG(debug, k->robot, "geRobotS", "OK", k->index, k->cost);
  vehicle = k->robot;
  RobotSchedule& schedule = robotSchedules[k->robot];
  placeSimpleOrder(order, schedule, k->robot, k->index, k->cost);
  // The new entries still carry the default count of 0, and hasRoomForLoad would take the robot as
  // full for the next order. From 2 free after the current order, the recount gives 1 after the
  // load and 2 after the unload.
  if (const Robot* robot = findRobot(k->robot)) schedule.updateFutureContainerNum(*robot);
  addToJoinGrid(k->robot, schedule);
  QLM_LOG_TEXT(debug, "[" + k->robot + "][futureBlocksS|" + futureText(schedule, "(", ")|") + "]");
  return true;
}

// Puts the load entry at `index` and the unload entry where it adds the
// least path, or right after the load when the robot keeps its last goods
// in container "999" and has no second free container.
void VyrSchedule::placeSimpleOrder(SimpleOrder& order, RobotSchedule& schedule, const std::string& robot,
                                   int32_t index, double cost) {
  ScheduleEntry load;
  load.orderId = order.loadOrderId;
  load.simpleOrderId = order.id;
  load.cost = cost;
  load.endPosition = pointPosition(order.loadPointId);
  load.isLoad = true;
  ScheduleEntry unload;
  unload.orderId = order.unloadOrderId;
  unload.simpleOrderId = order.id;
  unload.cost = -1.0;
  unload.endPosition = pointPosition(order.unloadPointId);
  unload.isLoad = false;

  std::vector<ScheduleEntry>& future = schedule.futureOrders;
  const size_t at = static_cast<size_t>(index);
  // The load goes last, so there is no other place for the unload and no following entry whose
  // cost would change.
  if (at >= future.size()) {
    future.push_back(load);
    unload.cost = getPathCost(robot, load.endPosition, order.unloadPointId);
    future.push_back(unload);
    return;
  }
  future.insert(future.begin() + index, load);
  // Free containers just before the load, read after the insertion: the load now stands at `at`,
  // so the entry in front of it is still at - 1. Below 2, the load takes the last free one.
  const int32_t prev = at == 0 ? schedule.currentOrder.freeContainers : future[at - 1].freeContainers;
  const Robot* agent = findRobot(robot);
  if (prev < 2 && agent && agent->containers.count("999")) {
    QLM_LOG(debug, robot, "lastGoodsUnloadFirst", order.unloadOrderId);
    future.insert(future.begin() + index + 1, unload);
    return;
  }
  struct Placement {
    double total, a, b;
    size_t position;
  };
  const Placement* best = nullptr;
  std::vector<Placement> placements;
  placements.reserve(future.size());
  // Each p puts the unload right behind entry p, starting with the load itself, so an unload never
  // comes before its load.
  for (size_t p = at; p < future.size(); ++p) {
    if (!future[p].complete) break;
    const double a = getPathCost(robot, future[p].endPosition, order.unloadPointId);
    const double b = p + 1 < future.size()
                         ? getPathCost(robot, unload.endPosition, future[p + 1].endPosition.sourceId)
                         : 0.0;
    // Path to the unload, path on from it, and the stored costs of the other entries behind the
    // load. The entry at p + 1 is left out because b replaces its cost. Say X (cost 4) and Y (cost
    // 3) follow the load: behind the load with a = 6, b = 5 the total is 14; behind X with a = 1,
    // b = 1 it is 6; behind Y with a = 2 it is 9. Position 2, behind X, wins.
    double total = a + b;
    for (size_t j = at + 1; j <= p; ++j) total += future[j].cost;
    for (size_t j = p + 2; j < future.size(); ++j) total += future[j].cost;
    placements.push_back({total, a, b, p + 1});
    if (detailLog) QLM_LOG(debug, robot, "unload_node", p + 1, total);
  }
  for (const Placement& c : placements) {
    if (!best) {
      best = &c;
      continue;
    }
    // The same rule as betterJoin: totals of 6.0 and 6.0004 count as equal and the later position
    // is taken.
    const bool better = std::fabs(c.total - best->total) >= kCostTolerance ? c.total < best->total
                                                                          : c.position > best->position;
    if (better) best = &c;
  }
  if (!best) {  // the load entry itself is complete, so this does not happen
    future.insert(future.begin() + index + 1, unload);
    return;
  }
  unload.cost = best->a;
  future.insert(future.begin() + best->position, unload);
  // The entry pushed back by the unload is now reached from the unload's point, so its old cost no
  // longer applies. In the example above Y moves to index 3 and its cost changes from 3 to 1.
  if (best->position + 1 < future.size()) future[best->position + 1].cost = best->b;
}

bool VyrSchedule::getRobot(RobotOrder& order, std::string& vehicle) {
  if (order.group.empty()) {
    order.syncOrderState(ORDERSTATE::STOPPED);
    order.setError(60002, "group is empty");
    QLM_LOG(debug, "getRobot", "order without group", order.id);
    return false;
  }
  if (!vehicle.empty() && !robotSchedules.count(vehicle)) {
    order.syncOrderState(ORDERSTATE::STOPPED);
    order.setError(60003, "robot name is invalid. ");
    QLM_LOG(debug, "getRobot", "robot name is miss match", vehicle);
    return false;
  }
  // The group must be settled before this, as the location is looked up on the maps of that group.
  const int32_t target = getLocationPointId(order.keyRoute, order.group);
  if (target < 0) {
    order.syncOrderState(ORDERSTATE::STOPPED);
    order.setError(60005, "order keyRoute or Block is wrong " + order.keyRoute);
    QLM_LOG(debug, "getRobot", "order keyRoute or Block is wrong ", order.id, order.keyRoute, target);
    return false;
  }
  int32_t end = -1;
  if (order.complete) {
    end = getLocationPointId(order.endLocation, order.group);
    // Unlike the checks above, a missing end location does not stop the order; it is just not
    // joined this time.
    if (end < 0) {
      if (detailLog) QLM_LOG(debug, "getRobot", "order complete without endId", order.id, order.endLocation, end);
      return false;
    }
  }
  // Only a load needs a free container. An unload frees one, so the container tests below are
  // skipped for it and it may join a full robot.
  const bool load = isLoadTask(order.firstBinTask);
  std::vector<JoinCandidate> candidates;
  for (const auto* item : joinableSchedules(order.group, target)) {
    const std::string& r = item->first;
    const RobotSchedule& schedule = item->second;
    if (!mayJoin(r, schedule, vehicle, order.group, "getRobot")) continue;
    const ScheduleEntry& current = schedule.currentOrder;
    bool indexZero = true;
    if (load) {
      if (!hasRoomForLoad(r, schedule, "getRobot", detailLog)) continue;
      if (current.freeContainers < 1) {
        if (detailLog) QLM_LOG(debug, r, "getRobot", "cannot_append_cur_order", current.freeContainers);
        indexZero = false;
      }
    }
    if (indexZero && !beyondJoin(r, current.endPosition, target)) {
      const double c = getPathCost(r, current.endPosition, target);
      if (c >= 0 && c < joinableDist) candidates.push_back({0, c, r});
      if (detailLog) QLM_LOG(debug, r, "getRobot", "current_order", current.endPosition.sourceId, target, c);
    }
    const size_t count = schedule.futureOrders.size();
    for (size_t i = 0; i < count; ++i) {
      const ScheduleEntry& e = schedule.futureOrders[i];
      if (!e.complete) break;
      if (!order.complete && i + 1 != count) continue;  // an open order only goes last
      if ((load && e.freeContainers < 1) || beyondJoin(r, e.endPosition, target)) continue;
      const double c = getPathCost(r, e.endPosition, target);
      if (c >= 0 && c < joinableDist) candidates.push_back({static_cast<int32_t>(i + 1), c, r});
      if (detailLog) QLM_LOG(debug, r, "getRobot", "futrue_order", e.endPosition.sourceId, target, c);
    }
  }
  const JoinCandidate* k = bestJoin(candidates);
  if (!k) return false;
  QLM_LOG(debug, k->robot, "geRobot", "OK", k->index, k->cost);
  vehicle = k->robot;
  RobotSchedule& schedule = robotSchedules[k->robot];
  ScheduleEntry entry;
  entry.orderId = order.id;
  entry.cost = k->cost;
  // An open order has no end yet. The position of -1 names no landmark, so it stays out of the
  // grid, and complete = false keeps later orders from being joined behind it.
  entry.endPosition = order.complete ? pointPosition(end) : TopoPos{-1, -1, 0.0};
  entry.isLoad = load;
  entry.complete = order.complete;
  std::vector<ScheduleEntry>& future = schedule.futureOrders;
  const size_t at = static_cast<size_t>(k->index);
  if (at < future.size()) {
    if (!order.complete) {
      QLM_LOG(error, k->robot, "getRobot", "order is not complete insert mid", order.id, k->index);
      return false;
    }
    // The follower will be reached from the new order's end. Done before the insertion, while `at`
    // still names the follower: with A, B queued and index 1 this is B, and the list becomes A,
    // new, B.
    future[at].cost = getPathCost(k->robot, entry.endPosition, future[at].endPosition.sourceId);
    future.insert(future.begin() + k->index, entry);
  } else {
    future.push_back(entry);
  }
  // Gives the new entry its real count in place of the default 0 and shifts the counts of the
  // entries behind it.
  if (const Robot* robot = findRobot(k->robot)) schedule.updateFutureContainerNum(*robot);
  addToJoinGrid(k->robot, schedule);
  QLM_LOG_TEXT(debug, "futureBlocks:" + futureText(schedule, "(", "),"));
  return true;
}
