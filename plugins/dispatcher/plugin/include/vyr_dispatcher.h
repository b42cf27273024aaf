// VyrDispatcher: the dispatcher plug-in's one object and the context of
// everything that dispatches.
//
// It owns the dispatcher's whole state. The site the robots share (the
// parameters, the robots, doors and lifts, the order manager, the topology
// planner, the block-group owners and the model values) is its DispatchSite
// base, which robots, doors, lifts, their workers, the multi-agent planner
// and the scheduler reach through their back pointers; the calls they make
// that leave the site are its SiteActions, and the scheduler hands its
// orders up through ScheduleHost. The rest (the scheduler, the command
// queue, the block-group calls, the time-cost probe) is its own. Members
// are public; each says who writes it, who reads it and what guards it.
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
// orderCommandsMutex (held by VyrSchedule::run only to take the queue out,
// and by setOrderList only to queue a command the journal has synced, under
// the journal's lock), then the storage's lock,
// then the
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
#include "scheduling/schedule_host.h"
#include "scheduling/vyr_schedule.h"
#include "traffic/dispatch_site.h"
#include "order_text_cache.h"
#include "traffic/robot_requests.h"
#include "traffic/site_actions.h"
#include "utils/thread_pool.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

class MemoryZip;

namespace qlm {
namespace protocol {
namespace vyr {
class Message_Area;
class Message_Scene;
class Message_Maps;
}  // namespace vyr
}  // namespace protocol
namespace algorithm {
struct SampleBudget;
}  // namespace algorithm
}  // namespace qlm

class VyrDispatcher : public qlm::NPluginInterface, public DispatchSite, public SiteActions, public ScheduleHost {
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
  // Declares and loads the 38 parameters.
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

  // ---- state rebuild at start (state_rebuild.cpp) ----
  // Orders, simple orders and robot links of the last run, record by
  // record: a record that fails is logged and skipped.
  void rebuildState();
  // Steps of rebuildState: the ended load and unload orders of restored
  // simple orders, and the orders joined to a robot's schedule but not yet
  // handed to it.
  void rebuildEndedHalves();
  void requeueJoinedOrders();
  // The unload orders of simple orders whose load was under way or had
  // finished: the goods are on that robot, so each goes to it once the load
  // has finished, however long the robot stays busy.
  void resumeUnloads();

  // ---- command processing (commands.cpp) ----
  // Queues a command text for updateRobotOrder (called by the scheduler).
  void setOrder(std::string text) override;
  // Runs the queued commands once, then hands the waited orders to their
  // robots unless the start-up gate holds.
  void updateRobotOrder();

  // ---- ended orders (ended_orders.cpp) ----
  // Lets the orders and simple orders that ended EndedOrderRetention
  // seconds ago and that nothing refers to leave memory; at most once a
  // second, and only after a pass whose changes are stored (m_mutex held).
  void evictEndedOrders();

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
  void clearQLMTaskList(const std::string& name) override;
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
  void autoFinishBlock(const std::string& name) override;
  void redoFailedOrder(const std::string& name);

  // ---- status intake, robot phase, output (m_mutex held) ----
  // Copies the robot, lift and door statuses of the subscribers into the
  // robots, lifts and doors and derives the robots' dispatch flags.
  void updateRobotStatus();
  // The multi-agent planning step and every robot's block, task and
  // executor steps.
  void runOrder();
  // Runs the re-planning searches the robots' task steps are about to make
  // ahead, in parallel (m_topology.prefetchReplans); the task steps take
  // the results that still hold.
  void prefetchReplans();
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
  // Order intake and queries. setOrderList stores the command before it
  // queues it: empty when it is queued, else the reason it was refused.
  std::string setOrderList(std::string text);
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
  // The service "releaseBlockGroup" (releaseBlockGroup for each group).
  std::string releaseBlockGroupRequest(std::string request);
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

  // ---- SiteActions ----
  void callDoor(const std::string& plugin, const std::string& door, int32_t command) override;
  void callLift(const std::string& plugin, const std::string& lift, const std::string& area) override;
  bool schedulerHoldsOrders(const std::string& robot) const override;

  // ---- OrderManagerHost (the site model's part is DispatchSite's) ----
  std::string toBinTask() const override;
  bool binUnloadCanbeLocked(const std::string& binName) override;
  void requestCallBin(const std::string& binName, int32_t status, int32_t holder) override;
  void binTermination(const std::string& orderId) override;
  void terminateOrder(const std::string& orderId) override;

  // ==== members, in declaration order ====
  // "Quelmar@" and the host name: the owner text of the robot locks this
  // dispatcher takes. Set by the constructor, then only read.
  const std::string m_identity;
  // The dispatcher lock: held over the steps of every pass, over initScene
  // and the start phase, and by the services selectOrder,
  // selectOrderByExternalId, getBlockGroup, releaseBlockGroup and
  // blockGroupStatus.
  // The door and lift services hold it for their look-up only.
  std::mutex m_mutex;
  // Command texts queued by setOrder for updateRobotOrder (cycle thread).
  std::vector<std::string> m_commands;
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
  // Unload orders of simple orders rebuilt with their load under way or
  // finished, handed to their free robot by every updateRobotOrder once the
  // load has finished, until it takes them (a busy robot refuses a
  // hand-over, and a refused waited order is not tried again); m_mutex.
  std::vector<std::string> m_resumed_unloads;
  // The scheduler: its queue has its own lock; the rest is used under
  // m_mutex.
  VyrSchedule m_schedule;
  // The disconnected robots' list text of the last status intake.
  std::string m_disconnect_text;
  // The robots' statuses last taken from the subscriber (the delivery made
  // the copy; its earlier content went back as the subscriber's spare). An
  // entry a connected robot took holds that robot's earlier status, the
  // others are as received. Kept between passes: a pass with no new message
  // reads it again (readRobotStatuses); cycle thread.
  qlm::protocol::vyr::Message_RobotsStatus m_status_buffer;
  // Per entry of m_status_buffer: its uuid, and whether the robot of that
  // uuid holds its content (true) or the entry itself does; cycle thread.
  struct TakenStatus {
    std::string uuid;
    bool held = false;
  };
  std::vector<TakenStatus> m_taken_statuses;
  // The robots the entries name (null: not in the scene); one read's only.
  std::vector<Robot*> m_status_robots;
  // The last message as received, kept only when it names a robot twice
  // (the entries' contents then move from robot to robot); cycle thread.
  qlm::protocol::vyr::Message_RobotsStatus m_status_whole;
  bool m_status_kept_whole = false;
  // The dispatcher status message, likewise kept for its memory only
  // (emptied before it is filled); cycle thread.
  qlm::protocol::vyr::Message_DispatcherStatus m_dispatcher_status;
  // The current orders' texts of the last dispatcher status; written by the
  // output step; m_mutex.
  OrderTextCache m_order_texts;
  // When evictEndedOrders looks at the ended orders next (cycle thread).
  int64_t m_next_eviction_ns = 0;  // steady-clock nanoseconds
  bool m_eviction_started = false;
  // Time-cost probe of the pass (cycle thread).
  int64_t m_time_cost_start;  // steady-clock nanoseconds
  std::vector<TimeCostRecord> m_time_cost_records;
  // Whether prefetchReplans runs the searches ahead (off: each task step
  // searches itself, as the equivalence tests compare); cycle thread.
  bool m_replan_ahead = true;
  // Its workers, made on first use: one fewer than the hardware threads
  // (the cycle thread searches too), at most 8; null while
  // unused or on a single hardware thread.
  std::unique_ptr<qlm::utils::ThreadPool> m_replan_pool;

 private:
  // The unguarded bodies of startPhase and pass.
  void runStartPhase();
  void runPass();
  // Commits the pass's storage changes and keeps the storage alarm in step;
  // false when they are not stored (the pass then shows nothing of them).
  bool commitPassWrites();
  // Reads one map entry of an area (robot model, footprint, map) into the
  // robot table and the road network; `zip` is the scene archive (null
  // when it cannot be opened); `budget` counts the curve samples of the
  // whole scene load.
  void readMapEntry(const qlm::protocol::vyr::Message_Area& area, const qlm::protocol::vyr::Message_Maps& entry,
                    MemoryZip* zip, qlm::algorithm::SampleBudget& budget);
  void applyRobotProperties(const qlm::protocol::vyr::Message_Scene& scene);
  void applyPointTags(const qlm::protocol::vyr::Message_Scene& scene);
  void applyRegionTags(const qlm::protocol::vyr::Message_Scene& scene);
  void checkParkAndChargePoints();
  void loadLifts(const qlm::protocol::vyr::Message_Scene& scene);
  void loadDoors(const qlm::protocol::vyr::Message_Scene& scene);
  void readRobotStatuses();
  void findStatusRobots();
  bool statusesNameARobotTwice();
  void applyRobotStatuses();
  void applyRobotStatus(int index, Robot* robot);
  void rereadRobotStatuses();
  // Gives the robot's status back to the entry it came from, before the
  // robot leaves m_robots, so a later pass with no new message still reads
  // the entry (cycle thread).
  void returnTakenStatus(const Robot& robot);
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
