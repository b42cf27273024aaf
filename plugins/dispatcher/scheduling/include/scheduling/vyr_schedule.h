// VyrSchedule: the scheduler. Commands reach it from any thread through
// acceptCommand, which stores the text in the command journal, which queues
// it once synced under orderCommandsMutex, inside the journal's lock, so the
// queue keeps the journal's order and the queue lock is never held across a
// sync (or setOrderList, which only queues); once per
// dispatch pass, on the cycle thread and inside the dispatcher lock, run()
// takes the whole queue out under orderCommandsMutex and releases it before
// carrying the commands out, so a command that arrives meanwhile waits for
// the next cycle and never for this one (lock order: dispatcher lock, then
// queue lock, then the storage's lock; the journal's lock before the queue
// lock), builds robot orders and simple
// orders from it, keeps every robot's schedule in step with what the robot
// does, joins waiting orders to busy robots whose schedule ends near them,
// lets idle robots compete for the rest by cost and hands every order given
// a robot up to the dispatcher's command processing (ScheduleHost::setOrder).
// It reads the site's robots and order manager through `dispatcher` and
// hands up through `host`.
//
// The cycle's steps live in their own files: intake and upkeep
// (vyr_schedule.cpp), robot choice and path costs (schedule_choice.cpp),
// synchronisation with the robots (schedule_sync.cpp), the nearest-order
// search (schedule_nearest.cpp) and the simple-order operations
// (schedule_simple.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orders/robot_order.h"
#include "orders/simple_order.h"
#include "planning/path_length_front.h"
#include "planning/topo_types.h"
#include "scheduling/join_grid.h"
#include "scheduling/robot_schedule.h"
#include "scheduling/schedule_host.h"
#include "storekeep/records.h"

class EasyTimeLogger;
class Robot;
class DispatchSite;

class VyrSchedule {
 public:
  VyrSchedule() = default;
  VyrSchedule(const VyrSchedule&) = delete;
  VyrSchedule& operator=(const VyrSchedule&) = delete;

  // Appends `text` to the command queue (any thread; no check, no log).
  void setOrderList(std::string text);
  // Stores `text` in the command journal and, once it is stored, appends it
  // to the queue (any thread); false when it could not be stored (nothing is
  // queued). The cycle that carries it out deletes its journal row together
  // with what it changed.
  bool acceptCommand(std::string text);
  // Puts the journal's commands, stored by a run that ended before carrying
  // them out, at the head of the queue in their arrival order.
  void replayJournal();
  // The scheduler cycle (dispatcher thread, dispatcher lock held).
  void run();
  bool hasSimpleOrder(const std::string& id) const;
  // {"body": the order's JSON, "command": "setOrder"}.
  nlohmann::json makeSetOrderCommand(const RobotOrder& order) const;

  // ---- simple orders ----
  // A simple order from a request body with text "id", "fromLoc", "toLoc";
  // its load and unload orders go to the order manager. A known id: nothing.
  void addSimpleOrder(nlohmann::json& request);
  // Terminates a simple order, one of its two orders, or a plain robot order
  // (this one with its bins released).
  void terminateOrder(const std::string& id);
  void terminateLoadOrUnloadOrder(const std::string& orderId);
  // Restores one stored simple order at start, with the ids of its two
  // orders mapped back to it.
  void recoverSimpleOrder(const qlm::utils::db::SimpleOrderDO& record);
  // The simple order of that id held here, or null.
  SimpleOrder* getSimpleOrder(const std::string& id);
  // Removes the simple orders that ended at least `retentionNs` before
  // `nowNs` (steady-clock nanoseconds)
  // once both their orders have ended and `needed` does not claim them,
  // with the links of their orders to them; one still needed is looked at
  // again one retention later. Returns how many left.
  size_t evictEndedSimpleOrders(int64_t nowNs, int64_t retentionNs,
                                const std::function<bool(const SimpleOrder&)>& needed);
  // The held simple order of that id; else the one storage keeps when it
  // ended during this run (see OrderManager::reloadEnded) and so left
  // memory: held again, as ended, without links to its orders, until it
  // leaves again. Null for an id never held in this run.
  SimpleOrder* reloadEndedSimpleOrder(const std::string& id);
  // Whether the id is that of a simple order that ended during this run
  // and left memory.
  bool endedSimpleOrderLeft(const std::string& id);
  // Ended simple orders waiting to leave (tests).
  size_t endedSimpleOrdersWaiting() const { return endedSimple_.size(); }

  // ---- schedules ----
  // One schedule per robot of the dispatcher: schedules of robots that left
  // the site are dropped, new robots get an empty one.
  void initScene();
  // Settles the order's group (its vehicle's group, or the site's only
  // group); false when none can be settled or the group is unknown.
  bool setRobotGroup(RobotOrder& order);
  bool setRobotGroup(SimpleOrder& order);
  // Records the error on the simple order, stops it and terminates its two
  // orders.
  void stopSimpleOrder(SimpleOrder& order, uint32_t code, const std::string& text);
  // Clears a robot's future list before a new current order is forced in:
  // plain orders wait for a robot again, simple orders go back as needed.
  void resetRobotOrders(const std::string& robot);
  // Replaces an order id in the schedule by the simple order's redirected
  // unload order, with the costs around it.
  void changeRobotStatusOrder(const std::string& oldId, const std::string& newId, RobotSchedule& schedule,
                              const SimpleOrder& order);
  // End positions of the complete plain orders of the future list.
  void refreshFutureOrderEnds(RobotSchedule& schedule);

  // ---- robot choice and path costs ----
  // The join steps of a cycle find schedules by their end points in a grid
  // built by prepareJoins and dropped by finishJoins; getRobot at any other
  // time looks at every schedule.
  void prepareJoins();
  void finishJoins() { joinGridReady_ = false; }
  // Joins the order to a busy robot whose schedule passes near its target;
  // true with the robot in `vehicle`.
  bool getRobot(SimpleOrder& order, std::string& vehicle);
  bool getRobot(RobotOrder& order, std::string& vehicle);
  // The point id of a location on the maps of the group's first robot; -1.
  int32_t getLocationPointId(const std::string& location, const std::string& group);
  // Path cost for the robot from a position to a point; negative: no path
  // (also for an unknown robot or group).
  double getPathCost(const std::string& robot, const qlm::algorithm::TopoPos& start, int32_t target);
  double getPointPathCost(const std::string& robot, int32_t start, int32_t target);

  // ---- the choice of idle robots (steps of the cycle) ----
  // Every idle robot's cheapest order of the first pending ones, weighed at
  // `now` (ticks of 100 ns since the epoch); an order no robot can reach is
  // refused (60009) and terminated. The cheapest offers go into
  // `publishCandidates`.
  void searchNearestOrders(EasyTimeLogger& timer, const std::vector<std::string>& pendingOrders,
                           NearestOrderSet& publishCandidates, int64_t now);
  // The offers that go out this cycle, cheapest first: none for an order
  // taken already or one whose point lies near one going out.
  std::vector<NearestOrderCandidate> choosePublished(const NearestOrderSet& publishCandidates);

  // ==== members ====
  DispatchSite* dispatcher = nullptr;  // the site, set by the dispatcher's constructor
  ScheduleHost* host = nullptr;        // where orders are handed up; set likewise
  std::unordered_map<std::string, SimpleOrder> simpleOrders;  // by id
  // One schedule per robot, by name; visited in name order so that ties
  // between robots are decided the same way every run.
  std::map<std::string, RobotSchedule> robotSchedules;
  std::unordered_map<std::string, std::string> simpleOrderOfOrder;  // load/unload order id -> simple order id
  std::vector<std::string> unfinishedSimpleOrders;  // in the order added
  std::vector<std::string> waitingOrders;           // robot orders waiting for a robot, in the order added
  double joinableDist = 5.0;  // JoinableDist as the last cycle read it
  bool detailLog = false;     // PassDetailLog as the last cycle read it
  std::vector<std::string> orderCommands;  // queued command texts, oldest first
  std::vector<int64_t> orderCommandSeqs;   // their journal places, 0 for one not journaled
  std::mutex orderCommandsMutex;           // guards orderCommands and orderCommandSeqs

 private:
  // An idle robot's pair with an order it may take and can reach.
  struct PairToWeigh {
    RobotOrder* order;
    int32_t point;  // the point of the order's key route
    double waited;  // seconds
  };
  // A robot's path lengths to the orders of its last search, valid while
  // the robot stands where it stood then and the network is the same.
  struct KeptPathLengths {
    std::vector<qlm::algorithm::TopoPos> positions;
    uint64_t generation = 0;  // AstarTopology::generation when taken
    std::unordered_map<std::string, std::pair<int32_t, double>> lengths;  // order id -> (point, length)
    // The robot's shortest walks; it keeps what it has grown while the
    // robot's start landmarks and the network stay the same.
    qlm::algorithm::PathLengthFront front;
  };
  // Idle robots' kept lengths and walks by name; dropped when the robot gets
  // busy or leaves. Cycle thread.
  std::unordered_map<std::string, KeptPathLengths> keptLengths_;
  // The schedules' end points while the join steps run (joinGridReady_);
  // outside them the joins look at every schedule. Cycle thread.
  JoinGrid joinGrid_;
  bool joinGridReady_ = false;
  // Ended simple orders by the time they left the unfinished list, oldest
  // first, with that time (or the last time one was found still needed).
  struct EndedSimpleOrder {
    std::string id;
    int64_t atNs;
  };
  std::deque<EndedSimpleOrder> endedSimple_;
  // The stored record of a simple order that ended during this run, or
  // null.
  std::unique_ptr<qlm::utils::db::SimpleOrderDO> storedEndedSimpleOrder(const std::string& id);

  // Steps of the cycle.
  void takeCommands(EasyTimeLogger& timer, const std::vector<std::string>& texts,
                    const std::vector<int64_t>& seqs);
  void takeCommand(const std::string& text);
  void takeOrderBody(nlohmann::json& body);
  void updateUnfinishedSimpleOrders();
  void updateWaitingOrders();
  void updateSimpleOrders();
  void updateRobotSchedules();
  void advanceRobotSchedules();
  void joinSimpleOrders(std::vector<std::string>& pendingOrders);
  void joinWaitingOrders(EasyTimeLogger& timer, std::vector<std::string>& pendingOrders);
  void sendCurrentOrders();
  void searchNearestOrders(EasyTimeLogger& timer, const std::vector<std::string>& pendingOrders,
                           NearestOrderSet& publishCandidates);
  void publishOrders(const std::vector<NearestOrderCandidate>& published);

  // Helpers.
  void addToJoinGrid(const std::string& robot, const RobotSchedule& schedule);
  // The schedules an order of `group` with target `point` may join, in name
  // order: those ending near it when the grid is ready, else all.
  std::vector<const std::pair<const std::string, RobotSchedule>*> joinableSchedules(const std::string& group,
                                                                                   int32_t point);
  // Whether a path from `from` to `point` is surely no shorter than the
  // joinable distance (or there is none), so that no search is needed.
  bool beyondJoin(const std::string& robot, const qlm::algorithm::TopoPos& from, int32_t point);
  bool robotReaches(const Robot& robot, int32_t point);
  void refuseUnreachable(RobotOrder& order, int32_t point);
  void weighPairs(Robot& robot, const std::vector<PairToWeigh>& pairs, NearestOrderSet& out);
  template <typename Order>
  bool settleGroup(Order& order);
  // Whether robot `name`'s schedule may take a joined order at all: a robot
  // of the site, of the order's group, matching the order's vehicle, busy
  // with a complete order. `tag` names the caller in the log.
  bool mayJoin(const std::string& name, const RobotSchedule& schedule, const std::string& vehicle,
               const std::string& group, const char* tag) const;
  void followLoadOrderPickUp(SimpleOrder& order, RobotOrder& loadOrder);
  void mirrorSimpleOrderState(SimpleOrder& order);
  void placeSimpleOrder(SimpleOrder& order, RobotSchedule& schedule, const std::string& robot, int32_t index,
                        double cost);
  size_t chooseNextEntry(const std::string& robotName, const RobotSchedule& schedule) const;
  bool robotAdmits(Robot& robot, RobotOrder& order);
  void handOver(const std::string& text);
  void finishWaitingBlock(const std::string& robot);
  bool isLoadTask(const std::string& binTask) const;
  Robot* findRobot(const std::string& name) const;
};
