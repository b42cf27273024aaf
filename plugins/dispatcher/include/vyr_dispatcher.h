// VyrDispatcher: the dispatcher plug-in's one object and the context of
// everything that dispatches.
//
// It owns the dispatcher's whole state: its parameters, the robots, doors and
// lifts of the site, the order manager, the scheduler, the topology planner,
// the block-group tables, the model values and the time-cost probe. Robots,
// doors, lifts, the block dispatchers, task dispatchers and executors and
// the multi-agent planner hold a back pointer to it and read its members
// directly, so the members are public; each says who writes it, who reads
// it and what guards it.
//
// Threads:
//  - the cycle thread runs run(): the start phase once (startPhase), then
//    one pass after another (pass), each with the dispatch steps under
//    m_mutex;
//  - service handlers run on their callers' threads; those that take
//    m_mutex wait for the end of a pass;
//  - the scene-change and model-change call-backs run on the thread that
//    changes the scene or the model and only set an atomic flag;
//  - the framework's publishers fill the status subscriptions on their own
//    threads under the subscribers' locks; the pass copies them out.
//
// Lock order: m_mutex (the dispatcher lock), then the scheduler's
// orderCommandsMutex (held by VyrSchedule::run inside the pass), then the
// framework's locks (publisher, subscriber, service and Lua locks, taken by
// publishTopic, getSubscriberData and callService). Nothing takes m_mutex
// while it holds one of the others. m_mutex is held while the pass
// publishes and calls other plug-ins' services: those deliver synchronously
// to other plug-ins' code, which must not call back into a service of this
// plug-in that takes m_mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/nplugin.h"
#include "occupied_path.h"
#include "order_text_cache.h"
#include "orders/order_manager.h"
#include "orders/order_manager_host.h"
#include "orders/vyr_schedule.h"
#include "planning/astar_topology.h"
#include "traffic/door.h"
#include "traffic/lift.h"
#include "traffic/robot.h"
#include "traffic/robot_requests.h"

class MemoryZip;

namespace qlm {
namespace protocol {
namespace vyr {
class Message_Area;
class Message_Scene;
class Message_Maps;
}  // namespace vyr
}  // namespace protocol
}  // namespace qlm

class VyrDispatcher : public qlm::NPluginInterface, public OrderManagerHost {
 public:
  // One entry of the time-cost probe: a label and the whole milliseconds
  // since the probe started.
  struct TimeCostRecord {
    std::string label;
    int64_t ms = 0;
  };

  // Builds every member with its initial value, declares the robot-model
  // device types, gives the order manager and the scheduler their back
  // pointers and merges the scene-property template into the property store.
  VyrDispatcher();
  ~VyrDispatcher() override;

  // ---- plug-in life cycle (host thread, before run) ----
  // Declares and loads the 33 parameters.
  void loadFromConfigFile() override;
  // Subscriptions, publishers, the 18 services, the model- and
  // scene-change call-backs; then "Initialized OK".
  void setSubscriberCallBack() override;
  // The cycle thread: startPhase(), then pass() forever.
  void run() override;
  // The start phase: the site model from the scene, then the stored state
  // rebuilt (or the storage emptied when ClearDBOnStart). An exception is
  // logged and the phase ends; the dispatcher lock is never left taken.
  void startPhase();
  // One pass: react to a scene or model change, pause SleepTime ms, then
  // the dispatch steps under m_mutex. An exception leaving a step is logged,
  // the rest of the pass is skipped and the lock released.
  void pass();

  // ---- parameters and model values ----
  void createModelDeviceTypes();
  // Reads the PathPlanning, JoinOrder and ChooseAGV devices of the merged
  // robot model into the model values (cycle thread, before the lock).
  void updateModel();
  // Model-change call-back: sets m_model_changed.
  void onModelChanged(std::vector<std::string> changed);

  // ---- the pass ----
  void initTimeCostProbe();
  void addTimeCostProbe(const std::string& label);
  void runLift();
  void runDoor();

  // ---- site model (m_mutex held) ----
  // Rebuilds the site model from the scene store.
  void initScene();
  // Re-registers every robot's occupied path and block region.
  void updateScene();
  // Records in every other robot's share lists that `robotName` claims
  // `pointId`.
  void addRobotSharePoint(const std::string& robotName, int32_t pointId);
  // Rebuilds the owners of each park and charge point from the robots'
  // point sets (initScene, after the point tags).
  void indexSharePoints();

  // ---- state rebuild at start (state_rebuild.cpp) ----
  // Orders, simple orders and robot links of the last run, record by
  // record: a record that fails is logged and skipped.
  void rebuildState();

  // ---- command processing (commands.cpp) ----
  // Queues a command text for updateRobotOrder (called by the scheduler).
  void setOrder(std::string text);
  // Runs the queued commands once, then hands the waited orders to their
  // robots unless the start-up gate holds.
  void updateRobotOrder();

  // ---- robot control ----
  // Immediate requests, each published at once in a Message_VyrCMD of its
  // own. The robot need not be in the table; its flags change only when it
  // is.
  void setLock(const std::string& name);
  void setUnLock(const std::string& name);
  void reLocConfirm(const std::string& name);
  void gotoSitePause(const std::string& name);
  void gotoSiteResume(const std::string& name);
  void gotoSiteCancel(const std::string& name);
  void clearQLMTaskList(const std::string& name);
  void clearRobotAllError(const std::string& name);
  void setDispatchable(const std::string& name);
  void setUndispatchable(const std::string& name, bool finishedCurrentOrders);
  void setIgnore(const std::string& name, bool finishedCurrentOrders);
  void pauseRobotsInBlock(const std::string& blockName);
  void resumeRobotsInBlock(const std::string& blockName);
  // The one sender of immediate requests: logs the request's text, then
  // publishes one Message_RobotCMD for `robot` in a Message_VyrCMD of its
  // own. A null body gives an empty cmd. The robot need not be known.
  void sendRobotRequest(const std::string& robot, const RobotRequest& request,
                        const nlohmann::json& body = nlohmann::json());

  // ---- termination (termination.cpp) ----
  bool canTerminateOrder(const std::string& id, bool disableVehicle);
  void tryTerminateOrder(const std::string& id, bool disableVehicle);
  void terminateCurrentOrder(const std::string& name, bool disableVehicle);
  void terminateCurrentAndNextOrder(const std::string& name, bool disableVehicle);
  void terminateManually(const std::string& name, const std::string& containerName);
  void autoFinishBlock(const std::string& name);
  void redoFailedOrder(const std::string& name);

  // ---- status intake, robot phase, output (m_mutex held) ----
  // Copies the robot, lift and door statuses of the subscribers into the
  // robots, lifts and doors and derives the robots' dispatch flags.
  void updateRobotStatus();
  // The multi-agent planning step and every robot's block, task and
  // executor steps.
  void runOrder();
  // The output of the pass (cycle_output.cpp): the order log, the
  // dispatcher status, the robots' move-task lists gathered into one
  // message, the robots' errors and error 52113 in the error table.
  void postProcess();
  // Automatic charge and park orders.
  void updateAutoOrder();

  // ---- robot queries ----
  // The pieces of road the robot has reserved, in driving order.
  std::vector<OccupiedSegment> getOccupiedSegments(const Robot& robot, const std::vector<RobotMoveTask>& tasks);
  // Fills `out` from a robot tag "R1:1,R2:0" (numbers > 0 are true).
  void getRobotsByTag(const std::string& tag, std::map<std::string, bool>& out);
  void getRobotsByTag(const std::string& tag, std::map<std::string, double>& out);
  double getAgvCost(double distance, int32_t priority, double waitTime) const;
  double getQueueFactor() const;
  double getSlowDownFactor() const;
  double getStopFactor() const;
  // "CP12" -> class "CP", id 12; a name of fewer than three characters is
  // class "LM" with the whole name as number.
  void splitPointName(const std::string& name, int32_t& id, std::string& className) const;
  // The ids of `blocks` joined by "," equal `list`.
  bool checkBlockIdList(const std::string& list, const std::vector<qlm::utils::db::BlockDO>& blocks) const;

  // ---- block groups and occupied paths (m_mutex held) ----
  bool acquireBlockGroup(const std::string& caller, const std::string& group);
  bool releaseBlockGroup(const std::string& caller, const std::string& group);
  bool checkBlockGroupRequest(const std::string& request, bool needId);
  void publishBlockGroupStatusList();
  void updateSharedBlocksRegion();
  void updateLastOccupyPath(const qlm::algorithm::TopoGraph& topology, Robot& robot);
  void updateBlockRegion(const qlm::algorithm::TopoGraph& topology, Robot& robot,
                         const std::vector<OccupiedSegment>& segments);
  void updateOccupyPath(Robot& robot);
  void updateSharePointStatus();
  void rebuildOccupiedPath(Robot& robot, const qlm::algorithm::TopoGraph& topology,
                           const std::vector<OccupiedSegment>& segments);

  // ---- services (registered by setSubscriberCallBack) ----
  // Order intake and queries.
  void setOrderList(std::string text);
  std::string selectOrder(std::string id);
  std::string selectOrderFromDB(int32_t page, int32_t size, std::string orderBy, std::string order);
  std::string selectOrderByExternalId(std::string externalId);
  // The error descriptions of an object, each followed by ";".
  std::string joinErrorTexts(const ObjectWithMessage& object) const;
  // Containers: each sends one robot request at once.
  void setContainer(std::string robot, std::string containerName, std::string goodsId, std::string desc);
  void clearContainer(std::string robot, std::string containerName);
  void clearAllContainers(std::string robot);
  void clearContainerByGoodsId(std::string robot, std::string goodsId);
  // Block groups: each takes m_mutex; a bad request gets the invalid-request reply.
  std::string getBlockGroup(std::string request);
  std::string releaseBlockGroup(std::string request);
  std::string blockGroupStatus(std::string request);
  // Doors and lifts: each looks the device up under m_mutex, releases it,
  // then forwards to the plug-in that serves the device.
  void controlLift(std::string lift, std::string area);
  void forbiddenLift(std::string lift);
  void recoveryLift(std::string lift);
  void openDoor(std::string door);
  void closeDoor(std::string door);
  void forbiddenDoor(std::string door);
  void recoveryDoor(std::string door);
  // Whether `plugin` is loaded and offers `service`; a missing one is logged
  // once per plug-in and service, as a warning.
  bool deviceServiceOffered(const std::string& plugin, const std::string& service);

  // ---- OrderManagerHost ----
  std::string toBinTask() const override;
  bool binUnloadCanbeLocked(const std::string& binName) override;
  void requestCallBin(const std::string& binName, int32_t status, int32_t holder) override;
  void binTermination(const std::string& orderId) override;
  void terminateOrder(const std::string& orderId) override;
  bool robotGroup(const std::string& robotName, std::string& group) const override;
  const qlm::algorithm::TopoGraph* groupTopology(const std::string& group) const override;
  qlm::algorithm::Landmark robotLandmark(const std::string& robotName, int32_t pointId) const override;

  // ==== members, in declaration order ====
  // Parameters: declared and loaded by loadFromConfigFile, changed at any
  // time through the parameter store; every read takes the current atomic
  // value (and clears the changed flag, hence mutable).
  mutable qlm::MutableParam<double> JoinableDist;
  mutable qlm::MutableParam<int32_t> DelayFinishTime;
  mutable qlm::MutableParam<double> PlanDist;
  mutable qlm::MutableParam<double> PlanStep;
  mutable qlm::MutableParam<double> TurnAngle;
  mutable qlm::MutableParam<double> StopSafeDist;
  mutable qlm::MutableParam<bool> AutoLock;
  mutable qlm::MutableParam<bool> AutoPark;
  mutable qlm::MutableParam<bool> AutoCharge;
  mutable qlm::MutableParam<double> StartParkTime;
  mutable qlm::MutableParam<double> StartChargeTime;
  mutable qlm::MutableParam<int32_t> SleepTime;
  mutable qlm::MutableParam<bool> MAPF;
  mutable qlm::MutableParam<bool> MAPF_MovablePark;        // key "MAPF-MovablePark"
  mutable qlm::MutableParam<bool> HitchStrategy;
  mutable qlm::MutableParam<bool> MAPF_FinalPoint;         // key "MAPF-FinalPoint"
  mutable qlm::MutableParam<bool> MAPF_PhysicalCollision;  // key "MAPF-PhysicalCollision"
  mutable qlm::MutableParam<bool> MAPF_SleepInBin;         // key "MAPF-SleepInBin"
  mutable qlm::MutableParam<int32_t> MAPF_Vision;          // key "MAPF-Vision"
  mutable qlm::MutableParam<double> MAPF_TimeLimit;        // key "MAPF-TimeLimit"
  mutable qlm::MutableParam<int32_t> MAPF_StepLimit;       // key "MAPF-StepLimit"
  mutable qlm::MutableParam<double> AvoidPlanDist;
  mutable qlm::MutableParam<double> BlockToAvoidTime;
  mutable qlm::MutableParam<bool> ClearDBOnStart;
  mutable qlm::MutableParam<double> OpenDoorDist;
  mutable qlm::MutableParam<double> OpenLiftDist;
  mutable qlm::MutableParam<bool> CompatibleOldQLM;
  mutable qlm::MutableParam<bool> CheckRotateCollision;
  mutable qlm::MutableParam<bool> UseStrictRotateCollision;
  mutable qlm::MutableParam<std::string> FromBinTask;
  mutable qlm::MutableParam<std::string> ToBinTask;
  mutable qlm::MutableParam<std::string> SimpleOrderStatePosterId;
  mutable qlm::MutableParam<bool> UseEuclideanDistEstimation;

  // "Quelmar@" and the host name: the owner text of the robot locks this
  // dispatcher takes. Set by the constructor, then only read.
  const std::string m_identity;
  // The road network of each robot group and the scene's region, block-group
  // and area tables. Written by initScene (m_mutex held) and updateModel
  // (cycle thread, factors only); read by every step of the pass and the
  // services that take m_mutex.
  qlm::algorithm::AstarTopology m_topology;
  // The dispatcher lock: held over the steps of every pass, over initScene
  // and the start phase, and by the services selectOrder,
  // selectOrderByExternalId, getBlockGroup, releaseBlockGroup and
  // blockGroupStatus.
  // The door and lift services hold it for their look-up only.
  std::mutex m_mutex;
  // Command texts queued by setOrder for updateRobotOrder (cycle thread).
  std::vector<std::string> m_commands;
  // The robots by name (iterated in name order by every step). Rebuilt by
  // initScene, whose robots keep their run-time state while their names
  // stay; read and changed by the pass; m_mutex.
  std::map<std::string, Robot> m_robots;
  // The scene's lifts and doors by name; kept like the robots; m_mutex.
  std::unordered_map<std::string, Lift> m_lifts;
  std::unordered_map<std::string, Door> m_doors;
  // Point id -> the robots whose park (charge) points hold it, in name
  // order: the owners addRobotSharePoint looks up. Rebuilt by
  // indexSharePoints; m_mutex.
  std::unordered_map<int32_t, std::vector<std::string>> m_park_point_robots;
  std::unordered_map<int32_t, std::vector<std::string>> m_charge_point_robots;
  // The robot groups of the scene, rebuilt by every initScene; m_mutex.
  std::unordered_map<std::string, std::set<std::string>> m_group_robots;
  std::unordered_map<std::string, std::string> m_robot_group;
  // Block group -> owner ("" free): reset by initScene, changed by the
  // block-group steps and services; m_mutex.
  std::unordered_map<std::string, std::string> m_block_group_owner;
  // Caller -> the block groups it acquired explicitly; m_mutex.
  std::unordered_map<std::string, std::vector<std::string>> m_block_group_calls;
  // The block-group status text last logged (logged again only when it
  // changes); m_mutex.
  std::string m_block_group_status_text;
  // Set by the scene- and model-change call-backs (any thread), cleared by
  // the cycle thread at the start of a pass. Atomic.
  std::atomic<bool> m_scene_changed{true};
  std::atomic<bool> m_model_changed{true};
  // Orders waiting to be handed to their robot: filled by command
  // processing and the state rebuild, emptied by updateRobotOrder; m_mutex.
  std::vector<std::string> m_waited_orders;
  // The robot orders; m_mutex (read by selectOrder under it).
  OrderManager m_order_manager;
  // The scheduler: its queue has its own lock; the rest is used under
  // m_mutex.
  VyrSchedule m_schedule;
  // The multi-agent planner's state: its data must be built again; its last
  // plan is not usable. Cycle thread.
  bool m_mapf_init_pending = true;
  bool m_mapf_not_ready = true;
  // While set (robots that are not ignored are still disconnected after the
  // start), the robot steps, the automatic orders and the scheduling wait.
  // Written by updateRobotStatus only; cycle thread.
  bool m_reboot_disconnect = true;
  // The disconnected robots' list text of the last status intake.
  std::string m_disconnect_text;
  // Model values, written by updateModel (cycle thread), read by the pass.
  bool m_smart_terminate = false;
  double m_dist_ratio = 1.0;
  double m_priority_ratio = 100000.0;
  double m_wait_time_ratio = 1.0;
  double m_queue_factor = 0.5;
  double m_slow_down_factor = 1.0;
  double m_stop_factor = 10.0;
  // The current orders' texts of the last dispatcher status; written by the
  // output step; m_mutex.
  OrderTextCache m_order_texts;
  // Time-cost probe of the pass (cycle thread).
  int64_t m_time_cost_start;  // steady-clock nanoseconds
  std::vector<TimeCostRecord> m_time_cost_records;

 private:
  // The unguarded bodies of startPhase and pass.
  void runStartPhase();
  void runPass();
  // Reads one map entry of an area (robot model, footprint, map) into the
  // robot table and the road network; `zip` is the scene archive (null
  // when it cannot be opened).
  void readMapEntry(const qlm::protocol::vyr::Message_Area& area, const qlm::protocol::vyr::Message_Maps& entry,
                    MemoryZip* zip);
  void applyRobotProperties(const qlm::protocol::vyr::Message_Scene& scene);
  void applyPointTags(const qlm::protocol::vyr::Message_Scene& scene);
  void applyRegionTags(const qlm::protocol::vyr::Message_Scene& scene);
  void checkParkAndChargePoints();
  void loadLifts(const qlm::protocol::vyr::Message_Scene& scene);
  void loadDoors(const qlm::protocol::vyr::Message_Scene& scene);
  void readRobotStatuses();
  void updateRobotFlags(Robot& robot, bool& foundDisconnected, std::string& disconnectText);
  void readDeviceStatuses();

  // MAPF-FinalPoint and MAPF-SleepInBin as the last pass with MAPF on saw
  // them; a change re-initialises the planner (cycle thread).
  bool m_last_final_point = false;
  bool m_last_sleep_in_bin = false;
  // "<plug-in>/<service>" of the device services found missing so far;
  // guarded by m_missing_services_mutex (taken alone, never with m_mutex).
  std::mutex m_missing_services_mutex;
  std::set<std::string> m_missing_services;
  // Lets the change call-backs reach this object only while it lives (the
  // plug-in object lives until the process ends; tests destroy theirs).
  std::shared_ptr<std::atomic<VyrDispatcher*>> m_callback_target;
};

// Replaces the bytes of a map entry by the entry "0.smap" of the zip archive
// they form, if they form one; a plain map passes unchanged.
void unzipNestedMap(std::vector<char>& bytes);
