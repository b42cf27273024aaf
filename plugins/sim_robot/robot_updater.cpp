// RobotUpdater: tasks, motion along the task's curve, battery, lock, errors
// and container commands. The operation executors are in
// robot_updater_executors.cpp.
#include "robot_updater.h"

#include <cmath>
#include <string>

#include "map_holder.h"
#include "utils/logger/logger.h"

using nlohmann::json;

// Advances a simulated robot by one time step per update call. The step takes the front task of
// the queue, moves the pose along its curve and, once the end is reached, finishes the task or
// hands it to an operation executor that finishes it in this or a later step. A non-empty error
// list stops work on tasks until it is emptied, and failing a task works by adding to that list.
// Progress lives in members, so setters called between steps change where the next step starts.
const char* const RobotUpdater::TASK_FAILED_CODE = "80000";

namespace {

// A text member of a robot command's body; empty when the body is not an
// object or lacks the key. A member of another type is a JSON type error.
std::string textMember(const json& command, const char* key) {
  if (!command.is_object()) return std::string();
  const auto it = command.find(key);
  return it == command.end() ? std::string() : it->get<std::string>();
}

// Whether a valid operation text names a Wait (an absent "operation" counts
// as one).
bool isWaitOperation(const json& item) {
  if (!item.is_object()) return true;
  const auto it = item.find("operation");
  if (it == item.end()) return true;
  return it->is_string() && it->get<std::string>() == "Wait";
}

void clearGoods(qlm::protocol::Message_Container& container) {
  container.clear_goods_id();
  container.set_has_goods(false);
}

// Empties the first container (in key order) whose field equals a wanted
// text that is not empty.
void clearFirstMatching(std::map<std::string, qlm::protocol::Message_Container>& containers,
                        const std::string& wanted,
                        const std::string& (qlm::protocol::Message_Container::*field)() const) {
  // A container without goods has an empty goods id, so searching for an empty text would hit the
  // first container that holds nothing.
  if (wanted.empty()) return;
  for (auto& entry : containers) {
    if ((entry.second.*field)() == wanted) {
      clearGoods(entry.second);
      return;
    }
  }
}

}  // namespace

RobotUpdater::RobotUpdater(const SimRobotInitializer& init) {
  m_name = init.name;
  m_localization.set_x(0.0);
  m_localization.set_y(0.0);
  m_localization.set_angle(0.0);
  m_localization.set_confidence(1.0);
  m_battery.set_percetage(1.0);
  m_battery.set_is_charging(false);
  m_map_name = simutil::mapKeyName(init.mapName);
  m_group_name = init.groupName;
  int64_t count = init.numberOfContainers;
  if (count > MAX_CONTAINERS) {
    QLM_LOG(warning, m_name, "TooManyContainers", count, MAX_CONTAINERS);
    count = MAX_CONTAINERS;
  }
  for (int64_t i = 0; i < count; ++i) {
    qlm::protocol::Message_Container container;
    // Name and map key are the same text, and the executors look containers up by it. The map
    // sorts by text, so with twelve containers "10" and "11" come before "2" in a search for the
    // first match.
    container.set_container_name(std::to_string(i));
    m_containers.emplace(container.container_name(), container);
  }
}

// Copies the base part only. An executor captures the this pointer of its updater, so a copied one
// would act on the other robot.
RobotUpdater::RobotUpdater(const RobotUpdater& other) : RobotUpdaterState(other) {}

RobotUpdater& RobotUpdater::operator=(const RobotUpdater& other) {
  if (this != &other) {
    RobotUpdaterState::operator=(other);
    // With the started flag off, the next runOperation installs an executor for the copied front
    // task, which goes on from the copied heights and countdowns.
    m_executor = nullptr;
    m_operation_started = false;
  }
  return *this;
}

void RobotUpdater::appendNewTask(const qlm::algorithm::CubicBezier& curve, const std::string& sourceId,
                                 const std::string& targetId, const std::string& taskId, double percentage,
                                 const std::string& operation) {
  Task task;
  task.task_id = taskId;
  task.source_id = sourceId;
  task.target_id = targetId;
  task.curve = curve;
  task.percentage = percentage;
  task.operation = operation;
  m_tasks.push_back(std::move(task));
  QLM_LOG(info, m_name, "AppendNewTask", taskId, sourceId, targetId, percentage, operation, m_tasks.size());
}

void RobotUpdater::resetOperation() {
  m_executor = nullptr;
  m_operation_started = false;
  m_waiting = false;
  m_wait_remaining_ms = -1;
  // settlePhase loads its full time only when this flag is off. Left on with 400 ms remaining, the
  // next load would settle for 400 ms instead of 1000.
  m_lift_settling = false;
  m_lift_settle_remaining_ms = -1;
}

// Must not be called from inside an executor, because resetOperation destroys the function object
// that would still be running. m_errors stays, so a task queued afterwards waits until that list
// is emptied.
void RobotUpdater::cancel() {
  QLM_LOG_RAW(info, "Cancel");
  m_tasks.clear();
  resetOperation();
  m_task_failed = false;
  m_failed_task_id.clear();
}

void RobotUpdater::update(double speed, double /*rotateSpeed: turning is not simulated*/, int intervalMs) {
  if (m_tasks.empty()) {
    QLM_LOG_TEXT(info, "UPDATE No task");
    consumeBattery(m_no_task_consumption);
    return;
  }
  if (!m_errors.empty()) {
    QLM_LOG_TEXT(info, "UPDATE Error");
    return;
  }
  Task& task = m_tasks.front();
  if (task.task_id != m_task_id) startTask(task);
  // The failed flag belongs to the failed task only.
  if (m_task_failed && task.task_id != m_failed_task_id) m_task_failed = false;
  QLM_LOG(debug, m_name, "UPDATE", task.task_id, task.source_id, task.target_id);

  bool reached = task.source_id == SELF_POSITION;
  const bool hasOperation = !task.operation.empty();
  bool validJson = false;
  bool isWait = false;
  if (hasOperation) {
    validJson = json::accept(task.operation);
    if (validJson) isWait = isWaitOperation(json::parse(task.operation));
  }
  // The task may be finished (and destroyed) below.
  const std::string operation = task.operation;

  if (!reached) reached = moveAlong(task, speed, intervalMs) == Motion::Over;
  if (reached) {
    if (!hasOperation) {
      finishCurrentTask(task);
    } else if (!validJson) {
      // Neither this branch nor the pause below finishes the task; it stays at the front and is
      // tested again in the next update.
      QLM_LOG_RAW(error, "Invalid json: " + operation);
    } else if (m_pause_upon_operation && (!isWait || m_pause_respect_wait)) {
      // Pausing spares a Wait unless m_pause_respect_wait is set. The test is repeated on each
      // step, so it also freezes an operation halfway; its height or countdown resumes from there
      // once the flag is off.
      QLM_LOG(debug, m_name, "PauseUponOperation", operation);
    } else {
      runOperation(task, operation, intervalMs);
    }
  }
  QLM_LOG(debug, m_name, "SimRobotUpdate", m_localization.x(), m_localization.y(), m_localization.angle(),
          m_task_finished, reached, hasOperation, validJson);
}

RobotUpdater::Motion RobotUpdater::moveAlong(Task& task, double speed, int intervalMs) {
  const qlm::algorithm::CubicBezier& curve = task.curve;
  // The place on the curve is found from the pose in each step, with no stored index, so a
  // position set from outside decides where the motion goes on.
  const int i = curve.getNearestPathIndex({m_localization.x(), m_localization.y()});
  const int n = static_cast<int>(curve.pathLengths.size());
  if (i < 0 || i >= n) {
    // No samples: the point or curve was not found on the map.
    failTask(task, "CannotDriveTask");
    return Motion::Failed;
  }
  const double d = curve.pathLengths[static_cast<size_t>(i)];
  const double step = intervalMs * speed / 1000.0;
  // The comparison below is strict: with total 10 and percentage 0.5, the robot at 5.0 still moves
  // and is over at 5.25; updateStateFinished then sets the pose for the percentage. At percentage
  // 1.0 it is the last-sample test that ends the motion.
  const double total = curve.getTotalLength();
  QLM_LOG(info, "task_id", task.task_id, "dist2goal", d, "length", total, "travel_dist", step, "cur_index", i,
          "max_index", n);
  // A curve of length 0 has nothing to travel.
  if (!(total > 0.0) || d / total > task.percentage || i == n - 1) return Motion::Over;
  // Looks for the first sample more than one step beyond d. With samples every 0.25 and d = 1.0, a
  // step of 0.3 passes 1.25 and stops at 1.5. Sample i itself has difference 0, so j advances by
  // at least one even at speed 0.
  int j = i;
  while (j < n && curve.pathLengths[static_cast<size_t>(j)] - d <= step) ++j;
  if (j == n) j = n - 1;
  QLM_LOG_RAW(debug, "new_index: " + std::to_string(j));
  moveToSample(task, j);
  return Motion::Moving;
}

void RobotUpdater::runOperation(Task& task, const std::string& operation, int intervalMs) {
  try {
    // Installation happens once per task; updateStateFinished clears the flag, so the next
    // operation gets its own executor.
    if (!m_operation_started) {
      setExecutor(task, intervalMs);
      m_operation_started = true;
      QLM_LOG(debug, m_name, "OperationStart", operation);
    }
    m_executor(task);
    QLM_LOG(debug, m_name, "ExecuteOperation", operation);
  } catch (const std::exception& e) {
    QLM_LOG(error, "ExecuteOperationException", std::string(e.what()));
  }
}

double RobotUpdater::headingAtSample(const Task& task, int index) const {
  const auto& curve = task.curve;
  const size_t k = static_cast<size_t>(index);
  double h = k < curve.headings.size() ? curve.headings[k] : m_localization.angle();
  if (curve.holdDir < 999.0) h = curve.holdDir * qlm::algorithm::PI / 180.0;
  if (curve.backward) {
    const double twoPi = 2.0 * qlm::algorithm::PI;
    const double s = h > 0.0 ? 1.0 : -1.0;
    // The double fmod brings a negative angle into 0 to 2 pi as well, and the next line shifts it
    // to at most pi. Driving backward then turns by half a circle against the sign of h: pi/2
    // becomes -pi/2, and -pi/2 becomes pi/2.
    double w = std::fmod(std::fmod(h, twoPi) + twoPi, twoPi);
    if (w > qlm::algorithm::PI) w -= twoPi;
    h = w - s * qlm::algorithm::PI;
  }
  return h;
}

// The index must be valid in both points and pathLengths, and the total length must be above zero
// for the division; moveAlong returns Over before calling this for a length of 0.
void RobotUpdater::moveToSample(const Task& task, int index) {
  const auto& curve = task.curve;
  const size_t k = static_cast<size_t>(index);
  m_localization.set_x(curve.points[k].x);
  m_localization.set_y(curve.points[k].y);
  m_localization.set_angle(headingAtSample(task, index));
  m_task_finished = false;
  m_progress = curve.pathLengths[k] / curve.getTotalLength();
  m_task_id = task.task_id;
  m_source_id = task.source_id;
  m_target_id = task.target_id;
}

void RobotUpdater::updateStateFinished(const Task& task) {
  QLM_LOG(debug, m_name, "TaskFinished", task.task_id, task.source_id, task.target_id);
  if (task.source_id != SELF_POSITION) {
    // Motion may overshoot the percentage by part of a step, so the pose is set again from the
    // task's fraction. The index check covers a curve without samples.
    const int k = task.curve.getIndexByPercentage(task.percentage);
    if (k >= 0 && static_cast<size_t>(k) < task.curve.points.size()) {
      m_localization.set_x(task.curve.points[static_cast<size_t>(k)].x);
      m_localization.set_y(task.curve.points[static_cast<size_t>(k)].y);
      m_localization.set_angle(headingAtSample(task, k));
    }
  }
  m_task_finished = true;
  m_progress = task.percentage;
  m_task_id = task.task_id;
  m_source_id = task.source_id;
  m_target_id = task.target_id;
  consumeBattery(m_task_consumption);
  m_operation_started = false;
}

void RobotUpdater::finishCurrentTask(Task& task) {
  updateStateFinished(task);
  // Comes last, because it destroys the task the reference names. m_executor must not be reset
  // here, since executors call this method from their own body.
  m_tasks.pop_front();
}

void RobotUpdater::failCurrentTask() {
  if (m_tasks.empty()) {
    QLM_LOG_RAW(error, "failCurrentTask, no task");
    return;
  }
  // After a finish the flag stays true until the next task starts, so a request that arrives in
  // between fails nothing, although the queue may already have a new front.
  if (m_task_finished) {
    QLM_LOG_RAW(error, "failCurrentTask, task finished");
    return;
  }
  m_task_failed = true;
  m_failed_task_id = m_tasks.front().task_id;
  m_errors.push_back(TASK_FAILED_CODE);
}

void RobotUpdater::startTask(const Task& task) {
  m_task_finished = false;
  m_progress = 0.0;
  m_task_id = task.task_id;
  m_source_id = task.source_id;
  m_target_id = task.target_id;
}

void RobotUpdater::failTask(const Task& task, const char* reason) {
  QLM_LOG(error, m_name, reason, task.task_id, task.source_id, task.target_id);
  // The error stops the next update before it gets here again, so one failure adds one code. Once
  // the errors are cleared, the same task is tried again.
  m_task_failed = true;
  m_failed_task_id = task.task_id;
  m_errors.push_back(TASK_FAILED_CODE);
}

void RobotUpdater::setNewPosition(double x, double y) {
  QLM_LOG_RAW(info, "New pos " + std::to_string(x) + "," + std::to_string(y));
  m_localization.set_x(x);
  m_localization.set_y(y);
}

void RobotUpdater::setDir(double angle) {
  QLM_LOG_RAW(info, "New dir " + std::to_string(angle));
  m_localization.set_angle(angle);
}

void RobotUpdater::chargeBattery() {
  double level = m_battery.percetage();
  if (m_full_level > level) {
    level += m_charge_speed;
    m_battery.set_percetage(level);
  }
  // The tolerance absorbs rounding: repeated steps of 0.001 may sum to slightly below 0.99 and
  // still count as full.
  if (level + 1e-6 > m_full_level) m_battery.set_is_charging(false);
}

void RobotUpdater::consumeBattery(double amount) {
  if (!m_consumption_enabled) return;
  const double level = m_battery.percetage();
  m_battery.set_percetage(level > amount ? level - amount : 0.0);
}

void RobotUpdater::setLocked(bool locked) { m_lock.set_locked(locked); }

void RobotUpdater::setNickName(const std::string& nickName) { m_lock.set_nick_name(nickName); }

// Clears the whole message, so the nickname goes together with the locked flag.
void RobotUpdater::unlock() { m_lock.Clear(); }

void RobotUpdater::clearErrors() { setErrors({}); }

void RobotUpdater::setErrors(const std::vector<std::string>& errors) {
  m_errors = errors;
  if (m_errors.empty()) m_task_failed = false;
}

void RobotUpdater::clearGoodsByGoodsId(const json& command) {
  clearFirstMatching(m_containers, textMember(command, "goods_id"), &qlm::protocol::Message_Container::goods_id);
}

void RobotUpdater::clearGoodsByContainerName(const json& command) {
  clearFirstMatching(m_containers, textMember(command, "container_name"),
                     &qlm::protocol::Message_Container::container_name);
}

void RobotUpdater::clearAllGoods() {
  for (auto& entry : m_containers) clearGoods(entry.second);
}

void RobotUpdater::setContainerGoods(const json& command) {
  const std::string name = textMember(command, "container_name");
  const std::string goods = textMember(command, "goods_id");
  const std::string desc = textMember(command, "desc");
  if (name.empty() || goods.empty()) return;
  for (auto& entry : m_containers) {
    if (entry.second.container_name() != name) continue;
    entry.second.set_goods_id(goods);
    entry.second.set_desc(desc);
  }
}

void formatErrorList(std::ostream& out, const std::vector<std::string>& errors) {
  out << "[";
  for (size_t i = 0; i < errors.size(); ++i) out << (i ? "," : "") << errors[i];
  out << "]";
}
