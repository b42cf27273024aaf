// Robot: the dispatcher's agent for one robot of the fleet.
//
// It holds the robot's last status, its current and next order, its three
// workers (the BlockDispatcher that walks the blocks of the current order,
// the TaskDispatcher that plans the current block into move tasks, the
// TaskExcutor that sends them and follows them), its footprint, its park
// and charge points and the request slot in which one move-task list per
// pass waits to be gathered. The dispatcher keeps one per scene robot by
// value in its robot table (by name) and drives it every pass: the status
// intake, then runBlock, runTask and runExcutor.
//
// The record's members sit in RobotState so that a copy of a Robot can bind
// its workers to itself (a copied worker never points at the original).
//
// No lock of its own: every operation runs under the dispatcher lock, on the
// cycle thread or in a dispatcher service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "occupied_path.h"
#include "orders/block.h"
#include "orders/order_state.h"
#include "orders/robot_order.h"
#include "planning/cubic_bezier.h"
#include "planning/topo_graph.h"
#include "planning/topo_types.h"
#include "stopwatch.h"
#include "storekeep/records.h"
#include "traffic/block_dispatcher.h"
#include "traffic/robot_shape.h"
#include "traffic/task_dispatcher.h"
#include "traffic/task_excutor.h"
#include "vyr/robot_status.pb.h"

class DispatchSite;

// A robot's dispatchable status, as stored (the "dispatchable" column of its
// record) and published.
enum Dispatchable : int32_t {
  kDispatchable = 0,
  kUndispatchable = 1,
  kIgnored = 2,  // undispatchable and ignored
};

// Who holds a robot's control lock, as published.
enum ControlState : int32_t {
  kLockedByThis = 0,   // this dispatcher's identity
  kLockedByOther = 1,  // another owner
  kNotLocked = 2,
};

struct RobotState {
  qlm::protocol::vyr::Message_RobotStatus status;  // last status, copied by the status intake
  BlockDispatcher blockDispatcher;
  TaskDispatcher taskDispatcher;
  TaskExcutor taskExcutor;
  DispatchSite* dispatcher = nullptr;              // owner, set by setDispatcher
  qlm::protocol::vyr::Message_RobotCMD command;    // request slot of the pass (move-task list)
  nlohmann::json commandJson;                      // its body: {"move_task_list": [...]}
  std::string name;
  std::string group;
  ORDERSTATE dispatchState = ORDERSTATE::NONE;     // the current order's state as runBlock saw it
  std::shared_ptr<motion_plan::BaseRobotShapeModel> shape;  // shared by copies
  bool resetPending = true;        // the first runBlock resets the workers
  bool underControl = false;       // recomputed by every status intake
  Dispatchable dispatchable = kDispatchable;
  bool finishCurrentOrders = false;  // with 1 or 2: still under control for the orders it has
  // Ignored (dispatchable 2) and not finishing the orders it has: left out of
  // the occupied paths and of the other robots' collision checks.
  bool ignoredNotFinishing() const { return dispatchable == kIgnored && !finishCurrentOrders; }
  bool connected = false;
  ControlState controlState = kLockedByOther;
  bool lowBattery = false;
  bool notReady = false;           // relocalisation not confirmed
  bool lockRequested = false;      // a lock request was sent and control not yet seen
  std::vector<qlm::algorithm::TopoPos> topoPositions;
  double x = 9999999999.0;
  double y = 9999999999.0;
  double theta = 0.0;
  // Battery levels, fractions of a full battery (the scene's percent / 100).
  double chargeOnly = -1.0;        // below it: low battery
  double chargeNeed = 0.2;         // below it: a charge-need order
  double chargedOk = 0.5;          // charged enough to take orders
  double chargedFull = 1.0;        // charged full: off to a park point
  double lastParkDist = 0.0;
  std::unordered_map<int32_t, std::string> errorMsgs;  // codes active in this pass, with their texts
  // The codes marked cleared in this pass (addErrorCode): the output clears
  // each in the error table unless a robot set a text for it in the pass.
  std::set<int32_t> errorCodes;
  std::string currentMap;          // the area whose map the robot is on
  bool stationary = true;
  bool currentMapInGroup = false;
  bool mapfUnfinished = false;     // the planner has not handed over the path to the block's end
  bool mapfSelfPlan = false;       // this pass plans the block as a self-position task
  bool paused = false;
  std::unordered_set<int32_t> closedParkPoints;
  bool hasSpecialContainer = false;
  bool blocked = false;
  bool slowed = false;
  bool hasRobotErrors = false;
  bool collisionStop = false;
  bool clearTaskListPending = false;
  int64_t chargeStartNs = 0;
  bool chargingAtPoint = false;
  std::unordered_map<std::string, qlm::protocol::Message_Container> containers;
  int32_t loadedContainerCount = 0;
  int32_t emptyContainerCount = 0;
  ChargeType autoOrderKind = ChargeType::NONE;
  std::set<int32_t> parkPoints;
  std::set<int32_t> chargePoints;
  std::set<int32_t> stopForBlockGroupPoints;
  std::map<std::string, qlm::algorithm::Region> avoidObsRegions;  // enabled for this robot, by name
  std::map<int32_t, double> pointDelays;  // point id -> seconds
  OccupiedPath occupiedPath;
  std::vector<std::string> heldBlockGroups;
  double avoidCenterX = 0.0;
  double avoidCenterY = 0.0;
  double avoidRadius = 0.0;
  bool avoiding = false;
  std::string avoidMap;
  bool binTaskSent = false;
  Stopwatch idleTimer;
  Stopwatch chargeTimer;
  Stopwatch blockWaitTimer;
  std::string waitBlockId;        // "<order id>/<block id>" of the block whose wait runs
  std::string curOrderId;
  std::string nextOrderId;
  int32_t chargePointId = -1;
  uint32_t orderSeq = 0;
  double pathCostFactor = 0.0;
  bool awayFromPath = false;
  std::string lastSendOrderId;
  std::string lastSendBlockId;
};

class Robot : public RobotState {
 public:
  Robot();
  // Copies every member (the footprint is shared) and binds the copy's
  // workers to the copy.
  Robot(const Robot& other);
  Robot& operator=(const Robot& other);
  ~Robot();

  void bindComponents();
  void setDispatcher(DispatchSite* owner);

  // ---- per-pass steps ----
  // Advances the current order: promotes the next order when it is over,
  // settles its state (park and charge orders give way to a waiting order;
  // a charge order ends once charged), then runs the current block.
  void runBlock();
  // Plans the current block (task dispatcher, or the multi-agent planner's
  // path when MAPF is on).
  void runTask();
  // The re-planning search runTask would start (taskDispatcher.run's
  // planPathBasedonTaskList) if the task step stays as it is: false when it
  // would not run one. Changes nothing and writes no log line.
  bool replanSearchAhead(int32_t& start, int32_t& target) const;
  // Sends or follows move tasks; leaves the pass's move-task request.
  void runExcutor();
  // Fills the request slot: port 19206, 3066, cmd = the compact commandJson.
  void sendMoveTaskList();
  void setCommandJson(const nlohmann::json& value);
  void setCommandJson(nlohmann::json&& value);  // takes the value over, no copy
  // The executor's window of this pass becomes its last window.
  void keepLastMoveTasks();

  // ---- orders ----
  std::string getCurOrderId() const;
  std::string getNextOrderId() const;
  uint32_t getOrderSeq() const;
  // Sets the next order and stores it for the robot.
  void setNextOrderId(const std::string& id);
  // Sets the current order when the state is rebuilt from storage; stored as
  // the next order id.
  void setCurOrderId(const std::string& id);
  // The next order becomes current (stored, counted) when it differs.
  void promoteNextOrder();
  void updateChargePointId();
  int32_t getChargePointId() const;
  // Resets the workers when `orderId` is the current order.
  void terminate(const std::string& orderId);
  void resetTask();
  qlm::utils::db::RobotDO toRobotDO() const;
  // Calls `fn` with the current order when the order manager holds it.
  void withCurrentOrder(const std::function<void(RobotOrder&)>& fn);

  // ---- current order and its blocks (defaults when the order or block is unknown) ----
  ChargeType getCurOrderKind() const;          // NONE
  std::string getCurBlockId() const;           // the last block's id past the end; ""
  int32_t getCurBlockLocationId() const;       // -1 (also for SELF_POSITION)
  std::string getCurBlockGoodsId() const;      // ""
  std::string getCurBinTask() const;           // bin task of the order's last block; ""
  Block getLastSendBlock() const;              // empty block
  bool curOrderHasError(uint32_t code) const;  // false
  void setCurOrderMsg(const std::string& text);
  void setCurOrderError(uint32_t code, const std::string& text);
  void clearCurOrderError(uint32_t code);
  void setCurBlockContainerName(const std::string& containerName);

  // ---- block step ----
  // Whether the block may count as finished at `location`: the point's own
  // delay, else DelayFinishTime, since the first call for the block.
  bool waitNextBlock(const std::string& blockId, const std::string& location);
  // Whether `order` may be given to this robot now; a refusal sets notice
  // 80001 on the order with the reasons, an acceptance clears it.
  bool orderToRobot(RobotOrder& order);
  // A finished park order: lastParkDist := the distance to its last point.
  void orderFinishedProcess(RobotOrder& order);
  // Fills the block's operation, goods id and recognize flag from its bin
  // task in the site's map; members of the wrong type count as absent.
  void updateBinTask(Block& block);

  // ---- errors ----
  // Marks `code` cleared for this pass: records it in errorCodes, the set of
  // codes cleared (not raised) in this pass.
  void addErrorCode(int32_t code);
  // Marks `code` active for this pass with `text`.
  void setErrorMsg(int32_t code, const std::string& text);
  // Whether the robot itself reports error `codeText` in its status.
  bool isErrorCode(const std::string& codeText) const;

  // ---- battery, points, timers ----
  bool isCharging() const;
  double getPathCostFactor() const;
  bool isAwayFromPath() const;
  void restartTimers();
  // Asks the dispatcher to clear the robot's own task list when one is pending.
  void clearQLMTaskList();
  int32_t getParkPointCount() const;
  int32_t getChargePointCount() const;
  void clearPointSets();
  // The nearest park (charge) point no other robot claimed in this pass,
  // by path length; claims it. False (name unchanged) when there is none.
  // The charge point also recomputes closedParkPoints.
  bool getFastParkPoint(std::string& pointName);
  bool getFastChargePoint(std::string& pointName);
  // Stands on a park point within lastParkDist + 0.05.
  bool inParkPoint();

  // ---- position on the road network ----
  // Recomputes, from the status just stored: the pose, whether the robot
  // stands still, the area it is on, its topological positions (the move
  // status's running edge, else the network's locator) and whether it
  // stands away from its edge, its containers, its charge point, the
  // blocked/slowed/fault flags and the cost factor of its occupied path.
  // Empties the errors marked in the last pass.
  void updateRobotToPoPos();
  // The point id of a bin, a label or a landmark name, tried in that order;
  // -1 with a debug line when none matches.
  int32_t location2Id(const std::string& location) const;
  bool getIdByBin(const std::string& binName, int32_t& id) const;
  bool getIdByLabel(const std::string& label, int32_t& id) const;
  bool getIdByLm(const std::string& pointName, int32_t& id) const;
  // The landmark of `id` in the group's network (inCurrentArea: in the area
  // the robot is on); an empty record (id -1) when there is none.
  qlm::algorithm::Landmark getLandmark(int32_t id, bool inCurrentArea) const;
  bool getLandmarkName(int32_t id, std::string& out) const;
  // Whether `id` is a map-switch point of the group's network (what
  // getLandmark(id, false).switchMap says, without the copy).
  bool isSwitchMapPoint(int32_t id) const;
  // A copy of the sampled curve of path (sourceId, targetId).
  bool getEdgeCurve(int32_t sourceId, int32_t targetId, qlm::algorithm::CubicBezier& curve) const;
  // The path's entry of the group's base map.
  bool getEdge(int32_t sourceId, int32_t targetId, qlm::algorithm::PathCost& out) const;
  // The path crosses the border of a mutex region.
  bool isPathInBlockRegion(int32_t sourceId, int32_t targetId) const;
  // The map base name of an area; "" for an unknown area or group.
  std::string getAreaMapName(const std::string& area) const;
  // The robot's error list is a JSON array with at least one entry.
  bool robotReportsErrors() const;
  // The shared curve of path (sourceId, targetId), null when there is none;
  // valid while the topology is not rebuilt (read it within the pass).
  const qlm::algorithm::CubicBezier* edgeCurve(int32_t sourceId, int32_t targetId) const;
  // The road network of the robot's group; null when the group has none.
  const qlm::algorithm::TopoGraph* groupTopology() const;

  // ---- footprint ----
  // The rectangle from -tail to head along the robot's axis and width/2 to
  // either side.
  void setRectangleShape(double head, double tail, double width, double angleOffset);
  void setPolygonShape(double xMin, double xMax, double yMin, double yMax, double angleOffset);
  void setCircleShape(double radius);

  // The order of curOrderId in the dispatcher's table, or null. The pass
  // asks for it many times per robot: the order last found is kept, and
  // given again while the id and the table's removal stamp stay the same.
  RobotOrder* currentOrder() const;

 private:
  struct FoundOrder {
    uint64_t stamp = 0;  // no two tables share one
    std::string id;
    RobotOrder* order = nullptr;
  };
  mutable FoundOrder m_found_order;  // used under the dispatcher lock, as the robot is
  // Steps of updateRobotToPoPos.
  void updateCurrentMap();
  void checkAwayFromPath(const qlm::algorithm::TopoPos& position);
  void updateContainers();
};
