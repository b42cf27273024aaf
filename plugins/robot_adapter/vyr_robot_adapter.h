// VyrRobotAdapter: the robot link plug-in. It keeps one link record
// (vyr::real_robot) per real robot of the scene, hands the scene's simulated
// robots to VyrSimRobot, lets every connected robot bring its maps in line
// with a new scene, and offers the services by which the order interface
// sets, saves and reloads a robot's parameters, switches its map and
// synchronises it with the scene. It files the dispatcher's commands into
// one bounded queue per vehicle, each emptied in order by a chain of
// handlers on the link's event loops, and publishes the fleet status: the
// real robots' status, then the simulated robots' status it receives.
//
// Lock order: producerMutex, then robotsMutex or queuesMutex (never both);
// robotsMutex, then a record's own locks. realStatusMutex and
// simStatusMutex are taken alone. No lock of this plug-in is held while
// publishing, calling a service, sleeping, joining or talking to a robot:
// robotsMutex is held only to look up or change the maps, and a robot is
// talked to through a copy of its shared pointer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/signals2/connection.hpp>

#include "core/nplugin.h"
#include "core/param.h"
#include "link_timings.h"
#include "real_robot.h"
#include "vyr/robot_status.pb.h"
#include "vyr/scene.pb.h"

class VyrRobotAdapter : public qlm::NPluginInterface {
 public:
  using RobotPtr = std::shared_ptr<vyr::real_robot>;

  VyrRobotAdapter();
  ~VyrRobotAdapter() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  void run() override;

  // Services. Each one hands its work to the service's own worker and
  // returns at once: a map switch takes minutes and callers hold their own
  // locks. A call while the same work is still waiting or running joins it.
  void setParams(std::string vehicleId, std::string json);
  void saveParams(std::string vehicleId, std::string json);
  void reloadParams(std::string vehicleId, std::string json);
  void switchMap(std::string vehicleId, std::string mapName);
  void syncScene(std::string vehicleId);
  // Service "unsynchronisedRobots": unsynchronisedRobots() as a JSON array
  // of vehicle ids, answered at once. A scene change runs on the thread that
  // changed the scene, so right after it this names that change's laggards.
  std::string unsynchronisedRobotList();

  // Recomputes the simulated robots and the wanted real robots from the
  // scene and tells VyrSimRobot; true when the scene has any robot.
  bool updateRobots();
  // The scene watch's body: makes realRobots match realRobotIps.
  void watchScene();
  // Runs on the thread that changed the scene; returns once every connected
  // robot has synchronised its maps (or at once with AutoUpdateScene false).
  void sceneChangeCallback(qlm::protocol::vyr::Message_Scene_Changes changes);

  // Keeps the received fleet status as the simulated robots' status.
  void messageRobotsStatusCallback(google::protobuf::Message* message);
  // Files every real robot's commands of the message into its queue, in
  // order; a command for a simulated or unknown robot is skipped with a line.
  void messageVyrCMDCallback(google::protobuf::Message* message);

  // The most commands a vehicle's queue holds; beyond it the oldest goes.
  static constexpr size_t kMaxQueuedCommands = 64;

  // Workers (run() starts them; each ends at shutdown). The publisher
  // collects the real robots' status and publishes the fleet each period.
  void publishRobotsStatus();
  void logRobotsStatus();
  void watchRobotErrors();

  // Process-wide error raised while any robot reports another vehicle id.
  static constexpr uint16_t kVehicleIdError = 53200;

  // For tests: stops and joins every worker and service thread and drops
  // every record (joining their threads). Production never calls it.
  void shutdown();
  // For tests: the deadlines of records created from now on.
  void setLinkTimings(const vyr::LinkTimings& timings);

  // Snapshots for tests and the fleet status.
  std::map<std::string, RobotPtr> robots() const;
  std::vector<std::string> simulatedRobotIds() const;
  bool changing() const { return robotsChanging.load(); }
  // The robots that did not synchronise with the last scene change: those
  // not connected and those that did not finish within the request
  // time-out (empty when all did, or when AutoUpdateScene is off).
  std::vector<std::string> unsynchronisedRobots() const;

  static constexpr const char* kSimRobotPlugin = "VyrSimRobot";

 private:
  // The record of a vehicle, or null.
  RobotPtr findRobot(const std::string& vehicleId) const;
  // One service's few workers: run the calls in order; a call whose key is
  // already waiting or running is joined to it.
  class ServiceWorker;
  // Hands `work` to the worker of `service` under `key`.
  void startTask(const char* service, std::string key, std::function<void()> work);
  // Runs `work` on a thread of its own, counted so shutdown can wait for it.
  void startThread(std::function<void()> work);
  // Waits while the robot set is being changed, logging `warning` every
  // 100 ms; false when the plug-in is shutting down.
  bool waitForRobotChange(const char* warning);
  // Waits `duration` or until shutdown; true while still running.
  bool pause(std::chrono::milliseconds duration);
  // One service: waits for the robot set, looks the record up and runs
  // `operation` on it, or logs `missing` + id as an error.
  void robotTask(const char* service, const char* waiting, const char* missing, std::string vehicleId,
                 std::string key, std::function<void(vyr::real_robot&)> operation);
  // One pass of the scene watch when the robot set changed.
  void applyRobotChanges();
  // Synchronises every connected robot with the scene, a few at a time,
  // and waits at most one request time-out for all of them together.
  void syncConnectedRobots();
  // Gathers every record's status into realRobotsStatus, copying only
  // those that changed since the last cycle.
  void collectRealRobotsStatus();

  // Command queues (vyr_robot_adapter_commands.cpp).
  struct QueuedCommand {
    qlm::protocol::vyr::Message_RobotCMD command;
    std::chrono::steady_clock::time_point queued;
  };
  struct VehicleQueue;
  struct Sending;
  // Puts a command into the vehicle's queue, creating the queue on the
  // vehicle's first command, and starts the vehicle's chain when it is not
  // running. Caller holds producerMutex.
  void queueCommand(const qlm::protocol::vyr::Message_RobotCMD& command);
  void startSending(const std::shared_ptr<VehicleQueue>& queue);
  void endSending(const std::shared_ptr<VehicleQueue>& queue);
  // Takes the vehicle's next command and sends it (on the queue's loop).
  void sendNext(const std::shared_ptr<VehicleQueue>& queue);
  // Sends the command in hand once the scene is not changing, or drops it
  // when its vehicle has no record.
  void sendTaken(const std::shared_ptr<Sending>& sending);
  void sendOnce(const RobotPtr& robot, const std::shared_ptr<Sending>& sending);
  void commandDone(const std::shared_ptr<Sending>& sending);
  void retryLater(const std::shared_ptr<Sending>& sending);
  void pauseSending(const std::shared_ptr<VehicleQueue>& queue, std::chrono::milliseconds duration,
                    std::function<void()> next);
  // True (with a warning) when the command is past its deadline.
  bool stale(const Sending& sending);
  // True (with a warning) when a newer lock request waits behind this one.
  bool superseded(const Sending& sending);
  bool stopped();
  // Ends the pauses of every command chain (shutdown).
  void cutSendingPauses();
  // The record of every status of `statuses` logged under `kind`.
  void logStatuses(const qlm::protocol::vyr::Message_RobotsStatus& statuses, const char* kind);
  // Starts `body` as a worker thread kept for shutdown.
  void startWorker(const char* name, void (VyrRobotAdapter::*body)());

  std::vector<std::string> simRobotIds;           // guarded by robotsMutex
  std::map<std::string, RobotPtr> realRobots;     // guarded by robotsMutex
  std::map<std::string, std::string> realRobotIps;  // guarded by robotsMutex
  mutable std::shared_mutex robotsMutex;
  std::atomic<bool> robotsChanging{false};  // set and cleared under robotsMutex
  std::atomic<int> sceneUpdating{0};        // scene changes in progress; senders pause above 0

  qlm::protocol::vyr::Message_RobotsStatus simRobotsStatus;  // guarded by simStatusMutex
  mutable std::shared_mutex simStatusMutex;
  qlm::protocol::vyr::Message_RobotsStatus realRobotsStatus;  // guarded by realStatusMutex
  mutable std::shared_mutex realStatusMutex;
  // What the last collection copied, per position of realRobotsStatus; the
  // publisher only.
  struct Collected {
    std::vector<std::string> ids;
    std::vector<uint64_t> versions;
    std::vector<int32_t> delays;
  };
  Collected collected;

  // One queue per vehicle that has had a command; never removed. The command
  // call-back is the only producer (producerMutex makes sure of it, whoever
  // publishes), the vehicle's chain the only consumer.
  std::map<std::string, std::shared_ptr<VehicleQueue>> commandQueues;  // guarded by queuesMutex
  std::mutex queuesMutex;
  std::mutex producerMutex;  // held by the command call-back throughout

  qlm::MutableParam<bool> autoUpdateScene;
  qlm::MutableParam<unsigned int> robotPushDataInterval;

  // Kept so shutdown can detach a test's object from the process-wide scene
  // store; production never disconnects.
  boost::signals2::scoped_connection sceneConnection;

  vyr::LinkTimings linkTimings;  // guarded by robotsMutex
  // The plug-in's own periods, read by its workers; set before run().
  vyr::LinkTimings ownTimings;

  // Worker and service threads.
  std::mutex threadsMutex;  // guards the six below
  std::condition_variable threadsWake;
  bool stopping = false;
  int runningTasks = 0;
  int sendingChains = 0;             // command chains running
  std::vector<std::thread> workers;  // scene watch and status workers
  std::map<std::string, std::unique_ptr<ServiceWorker>> services;
  std::atomic<bool> started{false};

  std::vector<std::string> unsynced;  // guarded by unsyncedMutex
  mutable std::mutex unsyncedMutex;
};
