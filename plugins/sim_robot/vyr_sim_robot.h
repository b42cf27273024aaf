// VyrSimRobot: the plug-in that stands in for real robots. It keeps the
// simulated robots by name, takes the dispatcher's robot requests from the
// command topic into one queue per vehicle, and every 100 ms carries out at
// most one queued request per robot, advances every robot by one step and
// publishes the status of all of them on the fleet-status topic.
//
// Robots are created from the scene and dropped only on request: the robot
// link calls deleteAllSimRobots and addManySimRobots when the scene changes;
// both leave a flag that the cycle serves (a delete before an add, one per
// cycle, no status published in a cycle that serves one). The operator's
// state edits (getUpdateStateCommandTemplate, updateSimRobotState) run on
// the caller's thread.
//
// Lock order: m_sim_robots_mutex, then m_queues_mutex. m_sim_robots_mutex is
// taken exclusively to clear the robots, by the add worker, around each
// robot's request and step, by removeSimRobot and by a state edit; shared
// for look-ups and while the status is built. The status is published with
// no lock held, so a subscriber may send requests or edits from its
// call-back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include "core/nplugin.h"
#include "core/param.h"
#include "scene/zip_reader.h"
#include "sim_robot.h"
#include "sim_robot_initializer.h"
#include "vyr/robot_status.pb.h"
#include "vyr/scene.pb.h"

class VyrSimRobot : public qlm::NPluginInterface {
 public:
  // Group of the five parameters in the parameter store.
  static constexpr const char* PARAM_GROUP = "Simulation";

  VyrSimRobot();
  // Ends the cycle when it runs and waits until it has left (the host never
  // destroys the plug-in; tests do, once the cycle has started or without
  // starting it).
  ~VyrSimRobot() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  // The cycle: every 100 ms one cycle() until the plug-in is destroyed.
  void run() override;

  // One pass of the cycle: a pending delete, else a pending add, else the
  // regular cycle (status, one request per robot, one step per robot).
  void cycle();

  // Services.
  bool requestAddManySimRobots();
  void deleteAllSimRobots();
  bool removeSimRobot(const std::string& vehicle);
  void sendCMD(const std::string& vehicle, const std::string& command);
  std::string getUpdateStateCommandTemplate();
  std::string updateSimRobotState(std::string command);

  // The add worker: one robot per scene robot marked simulated; true when
  // they were created. Run by the cycle.
  bool addManySimRobots();
  // The start data of one scene robot. `archive` is the scene archive,
  // opened once per add (null: no model is read, the default shape stays).
  SimRobotInitializer messageRobot2Initializer(const qlm::protocol::vyr::Message_Robot& robot,
                                               const qlm::protocol::vyr::Message_Scene& scene,
                                               const std::string& groupName, const qlm::scene::ZipReader* archive);
  // Puts the robot map and its bin tables into the map holder unless there.
  static void addMap(const std::string& robotId, const std::string& groupName, const std::string& mapName);

  // The scene-robot properties this plug-in and the dispatcher read, as
  // merged into the process-wide properties store.
  static nlohmann::json robotPropertySchema();

 private:
  using CommandQueue = std::deque<qlm::protocol::vyr::Message_RobotCMD>;

  void messageVyrCMDCallback(google::protobuf::Message* message);
  void sceneChangeCallback(qlm::protocol::vyr::Message_Scene_Changes changes);

  void clearRobots();
  void publishRobotsStatus();
  // Hands each robot the oldest request queued for it; a request that
  // throws is logged and dropped.
  void executeQueuedCommands();
  void stepRobots();
  // Appends a request to the vehicle's queue (created on first use).
  void enqueue(const std::string& vehicle, const qlm::protocol::vyr::Message_RobotCMD& command);
  // Removes and gives the oldest request of the vehicle; false when none.
  bool popCommand(const std::string& vehicle, qlm::protocol::vyr::Message_RobotCMD& command);
  // Waits up to `period` for the destructor's stop request; true when asked
  // to stop.
  bool waitForStop(std::chrono::milliseconds period);

  // The simulated robots by name.
  std::unordered_map<std::string, std::unique_ptr<SimRobot>> m_sim_robots;
  // Guards m_sim_robots and the robots in it (and, through them, the map
  // holder while robots exist).
  mutable std::shared_mutex m_sim_robots_mutex;

  qlm::MutableParam<double> Speed;
  qlm::MutableParam<double> RotateSpeed;
  qlm::MutableParam<int32_t> UpdateIntervalMs;
  qlm::MutableParam<double> SimulationTimeFactor;
  qlm::MutableParam<int32_t> WaitTimeMS;

  std::atomic<bool> m_delete_request{false};
  std::atomic<bool> m_add_request{false};

  // Requests waiting per vehicle, oldest first. A queue stays when its robot
  // goes: its requests run once a robot of that name exists again.
  std::unordered_map<std::string, CommandQueue> m_robot_cmd_queues;
  std::mutex m_queues_mutex;  // guards m_robot_cmd_queues; taken after m_sim_robots_mutex

  boost::signals2::scoped_connection m_scene_connection;

  std::mutex m_run_mutex;  // guards m_running and m_stop_requested
  std::condition_variable m_run_wake;
  bool m_running = false;
  bool m_stop_requested = false;
};
