// RobotUpdater: the physical state of one simulated robot (pose, battery,
// lock, containers, load-handling heights, errors) and the clock-driven
// logic that moves it along its queued tasks and runs the operation at the
// end of each task.
//
// Simulated time is the update count: every update() stands for
// m_update_interval_ms milliseconds of robot time. Motion jumps along the
// samples of the task's curve, at least one sample per update. An operation
// runs through an executor (a function object installed once per task by
// setExecutor) that is called on every update until it finishes the task.
//
// The updater has no lock: its owner serialises every call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "planning/cubic_bezier.h"
#include "protocol/move_task_words.h"
#include "robot/robot_state.pb.h"
#include "sim_robot_initializer.h"

// The copied part of a robot updater's state (everything but the executor of
// the running operation, which points back to the updater that installed it).
struct RobotUpdaterState {
  // One accepted move task; the front of m_tasks is the current one.
  struct Task {
    std::string task_id;
    std::string source_id;  // "SELF_POSITION": the robot does not move for this task
    std::string target_id;
    qlm::algorithm::CubicBezier curve;  // empty for a "SELF_POSITION" task
    double percentage = 1.0;            // fraction of the curve the task travels
    std::string operation;              // the whole move-task item as JSON when it has an operation
  };

  int m_update_interval_ms = 0;
  std::string m_name;
  std::deque<Task> m_tasks;
  qlm::protocol::Message_Localization m_localization;
  qlm::protocol::Message_Battery m_battery;
  bool m_task_finished = false;
  bool m_task_failed = false;    // belongs to the task m_failed_task_id
  std::string m_failed_task_id;  // the task that was failed
  double m_progress = 0.0;
  std::string m_task_id;
  std::string m_source_id;
  std::string m_target_id;
  std::string m_closest_target;
  int m_connection_status = 1;
  double m_speed = 1.0;  // metres per second
  double m_rotate_speed = 1.0;
  double m_time_factor = 1.0;
  int m_wait_time_ms = 10;
  bool m_waiting = false;
  int m_wait_remaining_ms = -1;
  bool m_blocked = false;
  bool m_emergency = false;
  double m_charge_speed = 0.001;
  double m_full_level = 0.99;
  double m_jack_height = 0.4;
  double m_jack_speed = 1.0;
  double m_fork_height = 0.1;
  double m_fork_speed = 1.0;
  double m_no_task_consumption = 0.0;
  double m_task_consumption = 0.001;
  bool m_consumption_enabled = false;
  qlm::protocol::Message_MovePolygon m_goods_region;
  std::vector<std::string> m_errors;  // while not empty the robot does not move
  bool m_lift_settling = false;
  int m_lift_settle_remaining_ms = -1;
  int m_lift_position = 0;
  int m_lift_speed = 100;  // container-lift units per millisecond
  // Ordered by key, so "the first container" is always the same one.
  std::map<std::string, qlm::protocol::Message_Container> m_containers;
  std::string m_map_name;  // map key name (no ".smap")
  std::string m_group_name;
  qlm::protocol::Message_Lock m_lock;
  bool m_pause_upon_operation = false;
  bool m_pause_respect_wait = false;
};

class RobotUpdater : public RobotUpdaterState {
 public:
  using Executor = std::function<void(Task&)>;

  // The source id of a task at the robot's own position.
  static constexpr const char* SELF_POSITION = qlm::protocol::SELF_POSITION;
  // The error code a failed task leaves in m_errors.
  static const char* const TASK_FAILED_CODE;
  // Containers a robot can have (the range the scene property declares).
  static constexpr int64_t MAX_CONTAINERS = 100;

  explicit RobotUpdater(const SimRobotInitializer& init);
  // A copy has no executor and no operation started: an executor belongs to
  // the updater that installed it.
  RobotUpdater(const RobotUpdater& other);
  RobotUpdater& operator=(const RobotUpdater& other);

  void appendNewTask(const qlm::algorithm::CubicBezier& curve, const std::string& sourceId,
                     const std::string& targetId, const std::string& taskId, double percentage,
                     const std::string& operation);
  // Drops every task and whatever the running operation left half done
  // (executor, Wait and settle countdowns, failed flag); the container-lift
  // position stays.
  void cancel();
  // One simulation step of intervalMs milliseconds at the given speed.
  void update(double speed, double rotateSpeed, int intervalMs);
  void updateStateFinished(const Task& task);
  // Ends the front task (which `task` must be) and removes it.
  void finishCurrentTask(Task& task);
  void moveToSample(const Task& task, int index);
  void failCurrentTask();
  void setNewPosition(double x, double y);
  void setDir(double angle);
  void chargeBattery();
  void consumeBattery(double amount);

  void setLocked(bool locked);
  void setNickName(const std::string& nickName);
  void unlock();
  void clearErrors();
  // Replaces the error list; an empty list also clears the failed flag.
  void setErrors(const std::vector<std::string>& errors);
  void clearGoodsByGoodsId(const nlohmann::json& command);
  void clearGoodsByContainerName(const nlohmann::json& command);
  void clearAllGoods();
  void setContainerGoods(const nlohmann::json& command);

  // Applies an operator's state edit (battery, pose, flags, speeds, errors,
  // lock, ...) and gives the reply text: {"message":"","status":"ok"} with
  // the "updated_field_list" of what changed, or {"error":<reason>} when a
  // member has the wrong type (members applied before it stay applied).
  std::string executeUpdateStateCommand(const nlohmann::json& command);
  // The description of every editable field (type, range, example value),
  // the same text on every call.
  static const std::string& updateStateCommandTemplate();

  // Installs the executor of the task's operation (always one: an operation
  // that cannot be understood gets one that ends the task at once).
  void setExecutor(Task task, int intervalMs);

  Executor m_executor;
  bool m_operation_started = false;

 private:
  enum class Motion { Moving, Over, Failed };

  // One step of motion along the task's curve.
  Motion moveAlong(Task& task, double speed, int intervalMs);
  // Installs the task's executor once and runs it.
  void runOperation(Task& task, const std::string& operation, int intervalMs);
  // The task at the front becomes the one reported: its ids, not finished,
  // no progress yet (also for a task that does not move before its
  // operation).
  void startTask(const Task& task);
  double headingAtSample(const Task& task, int index) const;
  // Fails the task the robot cannot drive: it holds where it is and reports
  // the task failed.
  void failTask(const Task& task, const char* reason);
  void resetOperation();

  void selectExecutor(const nlohmann::json& item, int intervalMs);
  void selectContainerExecutor(const std::string& subOperation, const nlohmann::json& args, int intervalMs);
  void selectLoadExecutor(const nlohmann::json& args, int intervalMs);
  void selectUnloadExecutor(const nlohmann::json& args, int intervalMs);
  void selectChangeExecutor(const nlohmann::json& args, int intervalMs);
  void selectSwitchMapExecutor(const nlohmann::json& args);
  // An executor that writes errorLine (unless empty) and ends the task.
  void installFinishing(const std::string& errorLine);
  // Jack or fork towards a target height, step by step.
  void installHeightMove(double RobotUpdaterState::*height, double step, double target, bool raise);
  void installWait(int intervalMs);
  qlm::protocol::Message_Container& containerOrNew(const std::string& key);

  // Container-lift phases of the container executors; true when the phase
  // is over in this call.
  bool liftPhase(int target, int step, int direction);
  bool settlePhase(int intervalMs);
  static std::string containerKey(int position);
};

// "[" the texts joined by "," "]", no blanks.
void formatErrorList(std::ostream& out, const std::vector<std::string>& errors);
