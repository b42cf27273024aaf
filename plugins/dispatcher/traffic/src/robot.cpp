// Robot: construction and copies, the task and executor steps, the order
// bookkeeping, errors, timers and points of the robot agent.
#include "traffic/robot.h"

#include <utility>

#include "orders/order_time.h"
#include "storekeep/dispatcher_storage.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot_requests.h"
#include "utils/logger/logger.h"

// Charge timing starts at construction, so leftChargePoint has a defined start time before the
// first charge is seen.
Robot::Robot() {
  chargeStartNs = steadyNowNs();
  bindComponents();
}

// The copied state carries components whose back pointers still name `other`; rebinding makes them
// act on this robot.
Robot::Robot(const Robot& other) : RobotState(other) { bindComponents(); }

Robot& Robot::operator=(const Robot& other) {
  RobotState::operator=(other);
  bindComponents();
  return *this;
}

Robot::~Robot() = default;

// The three components reach their robot through a raw pointer, so this has to run after every
// construction, copy or assignment.
void Robot::bindComponents() {
  blockDispatcher.setRobot(this);
  taskDispatcher.m_robot = this;
  taskExcutor.m_robot = this;
}

void Robot::setDispatcher(DispatchSite* owner) { dispatcher = owner; }

// ---- per-pass steps ----

void Robot::runTask() {
  // currentOrder gives null without a dispatcher, so past the next check `dispatcher` can be used
  // without a test of its own.
  RobotOrder* order = currentOrder();
  if (!order || order->state == ORDERSTATE::STOPPED) return;
  // An order that is not RUNNING gets through only while the pass state is FAILED; a WAITING
  // order, for instance, otherwise stops here and plans nothing.
  if (order->state != ORDERSTATE::RUNNING && dispatchState != ORDERSTATE::FAILED) return;
  const auto index = order->currentBlockIndex;
  // An index equal to the list size means the blocks have run out: with 3 blocks, index 3 plans
  // nothing, yet updateOrderState below still runs.
  if (underControl && index >= 0 && index < static_cast<int64_t>(order->blockIdList.size())) {
    auto it = order->blocks.find(order->blockIdList[static_cast<size_t>(index)]);
    if (it == order->blocks.end()) {
      QLM_LOG(error, "runTask", "block is empty");
      dispatcher->m_order_manager.terminate(order->id, true);
      return;
    }
    // A copy, so the block being planned stays the same even if the order's block table changes
    // during the call.
    const Block block = it->second;
    // With MAPF off the robot plans for itself. With it on, nothing is planned while its start-up
    // is pending or it is not ready; after that mapfSelfPlan picks between the two planners.
    if (!dispatcher->MAPF.get()) {
      taskDispatcher.run(block);
    } else if (!dispatcher->m_mapf_init_pending && !dispatcher->m_mapf_not_ready) {
      if (!mapfSelfPlan) {
        taskDispatcher.mapf(block);
      } else {
        taskDispatcher.run(block);
        QLM_LOG(debug, name, "MAPF SELF_POSITION");
      }
    }
  }
  taskDispatcher.updateOrderState();
  QLM_LOG(debug, name, "runTask", taskDispatcher.m_task_list.size());
}

// Repeats runTask's conditions without its side effects, and returns false wherever runTask would
// not reach taskDispatcher.run. A change to the conditions there has to be made here too.
bool Robot::replanSearchAhead(int32_t& start, int32_t& target) const {
  const RobotOrder* order = currentOrder();
  if (!order || order->state == ORDERSTATE::STOPPED) return false;
  if (order->state != ORDERSTATE::RUNNING && dispatchState != ORDERSTATE::FAILED) return false;
  const auto index = order->currentBlockIndex;
  if (!underControl || index < 0 || index >= static_cast<int64_t>(order->blockIdList.size())) return false;
  if (!order->blocks.count(order->blockIdList[static_cast<size_t>(index)])) return false;
  // The branches of runTask that call taskDispatcher.run.
  const bool runs = !dispatcher->MAPF.get() ||
                    (!dispatcher->m_mapf_init_pending && !dispatcher->m_mapf_not_ready && mapfSelfPlan);
  return runs && taskDispatcher.replanSearchAhead(start, target);
}

void Robot::runExcutor() {
  if (!resetPending && (dispatchState == ORDERSTATE::RUNNING || dispatchState == ORDERSTATE::FAILED)) {
    if (underControl) {
      taskExcutor.run(taskDispatcher.m_task_list, taskDispatcher.m_block.blockId);
      if (taskExcutor.m_route_kept) taskDispatcher.followKeptRoute();
      // An empty step list leaves the last sent ids alone, so getLastSendBlock goes on naming the
      // last block that had steps.
      if (!taskExcutor.m_excutor_list.empty()) {
        lastSendOrderId = curOrderId;
        lastSendBlockId = getCurBlockId();
      }
    } else {
      // A robot not under control gets no new steps from the task list; only the status of the
      // existing ones is followed.
      taskExcutor.updateStatus();
    }
    taskDispatcher.updatePassedPath();
    QLM_LOG(debug, name, "runExcutor", taskExcutor.m_state, taskExcutor.m_excutor_list.size());
    sendMoveTaskList();
  }
  // Outside the state check, so tasks are recycled even in a pass that executes nothing.
  taskDispatcher.recycleTasks();
}

void Robot::sendMoveTaskList() { command = makeRobotCommand(name, robot_requests::MOVE_TASK_LIST, commandJson); }

void Robot::setCommandJson(const nlohmann::json& value) { commandJson = value; }

void Robot::setCommandJson(nlohmann::json&& value) { commandJson = std::move(value); }

void Robot::keepLastMoveTasks() {
  const std::vector<RobotMoveTask>& sent = taskExcutor.m_out_list;
  // Existing elements are reused and the operation arguments shared, which keeps the copy cheap;
  // an empty sent list empties the kept one.
  assignMoveTasks(taskExcutor.m_last_out_list, sent.data(), sent.data() + sent.size());
}

// ---- orders ----

std::string Robot::getCurOrderId() const { return curOrderId; }

std::string Robot::getNextOrderId() const { return nextOrderId; }

uint32_t Robot::getOrderSeq() const { return orderSeq; }

void Robot::setNextOrderId(const std::string& id) {
  nextOrderId = id;
  qlm::utils::db::dispatcherStorage().setRobotNextOrderId(name, id);
}

void Robot::setCurOrderId(const std::string& id) {
  curOrderId = id;
  qlm::utils::db::dispatcherStorage().setRobotNextOrderId(name, id);
}

// The next id is not cleared, so equal ids mean that no order is waiting. With current A and next
// B, both become B and orderSeq rises by one; a second call does nothing.
void Robot::promoteNextOrder() {
  if (nextOrderId == curOrderId) return;
  curOrderId = nextOrderId;
  qlm::utils::db::dispatcherStorage().setRobotCurrentOrderId(name, curOrderId);
  ++orderSeq;
  // Has to follow the change of curOrderId, because it looks up the order now current.
  updateChargePointId();
}

void Robot::updateChargePointId() {
  // Stays -1 unless the current order exists and is complete; until then its end location is not
  // used.
  chargePointId = -1;
  const RobotOrder* order = currentOrder();
  if (order && order->complete) chargePointId = location2Id(order->endLocation);
}

int32_t Robot::getChargePointId() const { return chargePointId; }

void Robot::terminate(const std::string& orderId) {
  const bool matched = orderId == curOrderId;
  // Only the current order has work in the components, so ending another order, even the next one,
  // leaves them untouched.
  if (matched) resetTask();
  QLM_LOG(debug, "terminate", orderId, matched);
}

void Robot::resetTask() {
  QLM_LOG(debug, name, "resetTask");
  blockDispatcher.reset();
  taskDispatcher.reset();
  taskExcutor.reset();
}

qlm::utils::db::RobotDO Robot::toRobotDO() const {
  qlm::utils::db::RobotDO record;
  record.id = name;
  record.name = name;
  record.current_order_id = curOrderId;
  record.next_order_id = nextOrderId;
  record.dispatchable = dispatchable;
  record.update_time = nowSeconds();
  return record;
}

void Robot::withCurrentOrder(const std::function<void(RobotOrder&)>& fn) {
  if (RobotOrder* order = currentOrder()) fn(*order);
}

RobotOrder* Robot::currentOrder() const {
  if (!dispatcher) return nullptr;
  OrderManager& orders = dispatcher->m_order_manager;
  FoundOrder& found = m_found_order;
  // The pointer found earlier is reused only while the id is the same and no order has been
  // removed since; a removal changes the stamp and forces a new look-up, so a pointer to a removed
  // order is not followed.
  if (found.stamp == orders.orders.removalStamp() && found.id == curOrderId) {
    return found.order;
  }
  RobotOrder* order = orders.getOrder(curOrderId);
  // Only an order found is kept: one added later would not change the stamp.
  if (order) {
    found.stamp = orders.orders.removalStamp();
    found.id = curOrderId;
    found.order = order;
  }
  return order;
}

// ---- errors ----

void Robot::addErrorCode(int32_t code) { errorCodes.insert(code); }

void Robot::setErrorMsg(int32_t code, const std::string& text) { errorMsgs[code] = text; }

bool Robot::isErrorCode(const std::string& codeText) const {
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(status.errors());
  } catch (const std::exception& e) {
    QLM_LOG(error, name, "error list cannot be read", e.what());
    return false;
  }
  if (!list.is_array()) return false;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    for (const auto& member : element.items()) {
      const std::string& key = member.key();
      // Only members named by digits alone count as codes; others in the same object are skipped.
      // The match is on text, so "0123" does not equal "123".
      if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) continue;
      if (key == codeText) {
        QLM_LOG(debug, "error", name, codeText);
        return true;
      }
    }
  }
  return false;
}

// ---- battery, points, timers ----

bool Robot::isCharging() const {
  // While an order runs the answer is false whatever the battery reports; callers that need the
  // raw reading take it from `status`.
  if (dispatchState == ORDERSTATE::RUNNING) return false;
  return status.battery().is_charging();
}

double Robot::getPathCostFactor() const { return pathCostFactor; }

bool Robot::isAwayFromPath() const { return awayFromPath; }

void Robot::restartTimers() {
  idleTimer.reset();
  chargeTimer.reset();
}

void Robot::clearQLMTaskList() {
  // The pending flag makes this a single request per setting, however often it is called.
  if (!clearTaskListPending) return;
  if (dispatcher) dispatcher->actions->clearQLMTaskList(name);
  clearTaskListPending = false;
}

int32_t Robot::getParkPointCount() const { return static_cast<int32_t>(parkPoints.size()); }

int32_t Robot::getChargePointCount() const { return static_cast<int32_t>(chargePoints.size()); }

void Robot::clearPointSets() {
  parkPoints.clear();
  chargePoints.clear();
  stopForBlockGroupPoints.clear();
  avoidObsRegions.clear();
  // Without its own delay, a point falls back to DelayFinishTime in waitNextBlock.
  pointDelays.clear();
  occupiedPath = OccupiedPath();
  heldBlockGroups.clear();
  avoiding = false;
}

// ---- footprint ----

void Robot::setRectangleShape(double head, double tail, double width, double angleOffset) {
  // `tail` is a positive length behind the origin, hence the minus: head 0.6, tail 0.4 and width
  // 0.5 give x from -0.4 to 0.6 and y from -0.25 to 0.25.
  setPolygonShape(-tail, head, -width / 2.0, width / 2.0, angleOffset);
}

void Robot::setPolygonShape(double xMin, double xMax, double yMin, double yMax, double angleOffset) {
  // The corners run in order around the outline, from (xMax, yMax). A new object is made instead
  // of changing the old one, so holders of the former shape keep it unchanged.
  shape = std::make_shared<motion_plan::PolygonRobot>(
      std::vector<motion_plan::Point>{{xMax, yMax}, {xMax, yMin}, {xMin, yMin}, {xMin, yMax}}, angleOffset);
}

void Robot::setCircleShape(double radius) { shape = std::make_shared<motion_plan::CircleRobot>(radius); }
