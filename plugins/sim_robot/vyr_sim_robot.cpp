// VyrSimRobot: parameters, services, topics and the cycle. The add worker
// that builds the robots from the scene is in vyr_sim_robot_add.cpp.
#include "vyr_sim_robot.h"

#include <exception>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "scene/scene.h"
#include "utils/logger/logger.h"
#include "utils/properties.h"

using nlohmann::json;
using qlm::protocol::vyr::Message_RobotCMD;

namespace {

// The cycle sleeps this long before each pass; its period is this plus the
// pass's own work.
constexpr std::chrono::milliseconds kCyclePeriod(100);

const char* const kAddFailed = "Failed to add sim robots.";
// Ends in a space because the vehicle's id is appended, both in the log and in the reply to an
// edit.
const char* const kNoSimRobot = "No sim robot ";

// Used for commands refused before any robot is touched; exceptions are answered with an "error"
// member instead.
std::string failedReply(const std::string& message) {
  return json{{"message", message}, {"status", "failed"}}.dump();
}

// Runs the body and turns whatever it throws into a log entry, so one failure does not end the
// loop around it. The caller learns of it only through a variable the body sets, as cycle() does
// with added.
template <typename Body>
void logFailure(const std::string& vehicle, const char* what, Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    QLM_LOG(error, vehicle, what, std::string(e.what()));
  } catch (...) {
    QLM_LOG(error, vehicle, what, std::string("unknown exception"));
  }
}

}  // namespace

VyrSimRobot::VyrSimRobot() {
  std::string error;
  qlm::utils::Properties::Instance()->merge(robotPropertySchema(), error);
}

// The flag is set under the mutex that waitForStop() checks it with, so the wake-up cannot be
// missed. If run() was not entered, there is nothing to wait for. Destroying the object from the
// cycle's own thread, for example in a status subscriber, would wait for itself forever.
VyrSimRobot::~VyrSimRobot() {
  std::unique_lock<std::mutex> lock(m_run_mutex);
  m_stop_requested = true;
  m_run_wake.notify_all();
  m_run_wake.wait(lock, [this] { return !m_running; });
}

// The numbers after each key are the default, the minimum and the maximum: UpdateIntervalMs starts
// at 100 and may lie between 10 and 1000.
void VyrSimRobot::loadFromConfigFile() {
  loadParam(Speed, "Speed", 1.0, 0.01, 100.0, PARAM_GROUP, "仿真机器人速度", true);
  loadParam(RotateSpeed, "RotateSpeed", 1.0, 0.01, 100.0, PARAM_GROUP, "仿真机器人旋转速度", true);
  loadParam(UpdateIntervalMs, "UpdateIntervalMs", 100, 10, 1000, PARAM_GROUP, "仿真机器人更新间隔", false);
  loadParam(SimulationTimeFactor, "SimulationTimeFactor", 1.0, 0.1, 100.0, PARAM_GROUP, "仿真倍速", false);
  loadParam(WaitTimeMS, "WaitTimeMS", 10, 10, 100000, PARAM_GROUP, "仿真机器人等待时间", false);
}

void VyrSimRobot::setSubscriberCallBack() {
  m_scene_connection = qlm::scene::Scene::Instance()->connectChangedSignal(
      [this](qlm::protocol::vyr::Message_Scene_Changes changes) { sceneChangeCallback(std::move(changes)); });
  setTopicCallBack<qlm::protocol::vyr::Message_VyrCMD>(&VyrSimRobot::messageVyrCMDCallback, this);
  createPublisher<qlm::protocol::vyr::Message_RobotsStatus>();
  // The service is bound to the method that only sets a flag; the robots are built later, in the
  // cycle.
  setServiceCallBack("addManySimRobots", &VyrSimRobot::requestAddManySimRobots);
  setServiceCallBack("deleteAllSimRobots", &VyrSimRobot::deleteAllSimRobots);
  setServiceCallBack("removeSimRobot", &VyrSimRobot::removeSimRobot);
  setServiceCallBack("sendCMD", &VyrSimRobot::sendCMD);
  setServiceCallBack("getUpdateStateCommandTemplate", &VyrSimRobot::getUpdateStateCommandTemplate);
  setServiceCallBack("updateSimRobotState", &VyrSimRobot::updateSimRobotState);
  // Comes last, so an initialized plug-in has its topics and services in place.
  setInitialized(true);
}

void VyrSimRobot::run() {
  {
    std::lock_guard<std::mutex> lock(m_run_mutex);
    // A second run() returns at once, and so does one that starts after the destructor has asked
    // for the stop.
    if (m_running || m_stop_requested) return;
    m_running = true;
  }
  while (!waitForStop(kCyclePeriod)) {
    // A failing pass is logged and the next one runs: the robots keep
    // moving and requests keep being served.
    logFailure("AllSimRobots", "SimCycleFailed", [this] { cycle(); });
  }
  // The destructor may return once the lock is released: nothing of the
  // object is touched after that.
  std::lock_guard<std::mutex> lock(m_run_mutex);
  m_running = false;
  m_run_wake.notify_all();
}

// Returns true as soon as a stop is requested and false once the period is over. The predicate
// also covers a stop set before the wait and spurious wake-ups.
bool VyrSimRobot::waitForStop(std::chrono::milliseconds period) {
  std::unique_lock<std::mutex> lock(m_run_mutex);
  return m_run_wake.wait_for(lock, period, [this] { return m_stop_requested; });
}

// A pass does one of three things: delete, add, or publish, execute and step. The delete is looked
// at first, so a delete and an add asked for together replace the fleet over two passes.
void VyrSimRobot::cycle() {
  const auto start = std::chrono::steady_clock::now();
  if (m_delete_request.load()) {
    clearRobots();
    // Reset after the clear: a delete asked for meanwhile is served by it.
    m_delete_request.store(false);
    return;
  }
  // The flag is taken and cleared before the work, so an add asked for meanwhile gets its own pass
  // and a failed one is not repeated.
  if (m_add_request.exchange(false)) {
    // Stays false both when the add is refused and when it throws, so either way the failure is
    // logged.
    bool added = false;
    logFailure("AllSimRobots", "addManySimRobots", [&] { added = addManySimRobots(); });
    if (!added) QLM_LOG_RAW(error, kAddFailed);
    return;
  }
  // Publishing first means that a request's effect appears in the status of the following pass.
  publishRobotsStatus();
  executeQueuedCommands();
  stepRobots();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  QLM_LOG(debug, "AllSimRobots", "SimCycleTimeNs", static_cast<int64_t>(elapsed.count()));
}

// The command queues are left alone: a waiting request goes to the next robot of the same name.
void VyrSimRobot::clearRobots() {
  std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
  m_sim_robots.clear();
}

void VyrSimRobot::publishRobotsStatus() {
  qlm::protocol::vyr::Message_RobotsStatus message;
  {
    std::shared_lock<std::shared_mutex> lock(m_sim_robots_mutex);
    // The robots are only read here. The lock must be gone before publishing, since a subscriber
    // may call updateSimRobotState(), which takes it exclusively.
    for (const auto& entry : m_sim_robots) entry.second->getRobotStatus(*message.add_robots_status());
  }
  // Subscribers run here, synchronously, with no lock of this plug-in held.
  publishTopic(message);
}

// Where both mutexes are held, the robots' is taken before the queues'. The names are therefore
// copied and the queue lock released first; nesting them the other way round could deadlock with
// sendCMD().
void VyrSimRobot::executeQueuedCommands() {
  std::vector<std::string> vehicles;
  {
    std::lock_guard<std::mutex> lock(m_queues_mutex);
    for (const auto& entry : m_robot_cmd_queues) {
      if (!entry.second.empty()) vehicles.push_back(entry.first);
    }
  }
  for (const std::string& vehicle : vehicles) {
    std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
    const auto robot = m_sim_robots.find(vehicle);
    Message_RobotCMD command;
    // The robot may have been removed since the names were copied. It is checked before popping,
    // so its request then stays queued.
    if (robot == m_sim_robots.end() || !popCommand(vehicle, command)) continue;
    try {
      robot->second->executeRobotCMD(command);
    } catch (const std::exception& e) {
      // Only this request is lost; the robot takes its next one next cycle.
      QLM_LOG(error, vehicle, "FailedToExecuteRobotCMD", std::string(e.what()), command.ShortDebugString());
    }
  }
}

// The names are copied and the lock is taken anew for each robot, so edits and removals can come
// in between.
void VyrSimRobot::stepRobots() {
  std::vector<std::string> names;
  {
    std::shared_lock<std::shared_mutex> lock(m_sim_robots_mutex);
    names.reserve(m_sim_robots.size());
    for (const auto& entry : m_sim_robots) names.push_back(entry.first);
  }
  for (const std::string& name : names) {
    std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
    const auto robot = m_sim_robots.find(name);
    if (robot == m_sim_robots.end()) continue;
    logFailure(name, "FailedToRunCycle", [&] { robot->second->runCycle(); });
  }
}

void VyrSimRobot::enqueue(const std::string& vehicle, const Message_RobotCMD& command) {
  std::lock_guard<std::mutex> lock(m_queues_mutex);
  // Creates the queue on first use. It stays in the map when it runs empty, which popCommand()
  // treats like a missing one.
  m_robot_cmd_queues[vehicle].push_back(command);
}

bool VyrSimRobot::popCommand(const std::string& vehicle, Message_RobotCMD& command) {
  std::lock_guard<std::mutex> lock(m_queues_mutex);
  const auto queue = m_robot_cmd_queues.find(vehicle);
  if (queue == m_robot_cmd_queues.end() || queue->second.empty()) return false;
  // Moved out first, because pop_front() destroys the element.
  command = std::move(queue->second.front());
  queue->second.pop_front();
  return true;
}

void VyrSimRobot::messageVyrCMDCallback(google::protobuf::Message* message) {
  const auto* commands = dynamic_cast<const qlm::protocol::vyr::Message_VyrCMD*>(message);
  if (!commands) return;
  for (const Message_RobotCMD& command : commands->robot_cmds()) {
    bool simulated = false;
    {
      std::shared_lock<std::shared_mutex> lock(m_sim_robots_mutex);
      simulated = m_sim_robots.count(command.uuid()) != 0;
    }
    // A request for a robot this plug-in does not simulate (a real robot of
    // a mixed fleet) is for someone else: skip it, keep the rest.
    if (!simulated) continue;
    QLM_LOG(debug, "SimRobot", "ProcessCommand", command.ShortDebugString());
    enqueue(command.uuid(), command);
  }
}

void VyrSimRobot::sceneChangeCallback(qlm::protocol::vyr::Message_Scene_Changes) {
  // The robots follow the scene through the robot link's delete and add.
  QLM_LOG_RAW(warning, "scene changed: SimRobot callback");
}

bool VyrSimRobot::requestAddManySimRobots() {
  // Several requests before the next pass count as one.
  m_add_request.store(true);
  return true;
}

void VyrSimRobot::deleteAllSimRobots() {
  QLM_LOG_RAW(debug, "deleteAllSimRobots");
  m_delete_request.store(true);
}

// Works at once under the exclusive lock, unlike deleteAllSimRobots(), which leaves the work to
// the cycle.
bool VyrSimRobot::removeSimRobot(const std::string& vehicle) {
  std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
  const auto robot = m_sim_robots.find(vehicle);
  if (robot == m_sim_robots.end()) {
    QLM_LOG_TEXT(error, "remove simulation robot error: " + vehicle + " doesn't exist.");
    return false;
  }
  QLM_LOG_RAW(debug, "Before reset call");
  m_sim_robots.erase(robot);
  QLM_LOG_RAW(debug, "After reset call");
  return true;
}

void VyrSimRobot::sendCMD(const std::string& vehicle, const std::string& command) {
  Message_RobotCMD parsed;
  const auto status = google::protobuf::util::JsonStringToMessage(command, &parsed);
  if (!status.ok()) {
    QLM_LOG(error, vehicle, "sendCMD", "NotARobotCommand", status.ToString());
    return;
  }
  // Held until the request is queued, so the robot cannot disappear between the check and the
  // queueing. The queue is chosen by the argument, not by the uuid in the body.
  std::shared_lock<std::shared_mutex> lock(m_sim_robots_mutex);
  if (m_sim_robots.count(vehicle) == 0) {
    QLM_LOG_RAW(error, kNoSimRobot + vehicle);
    return;
  }
  enqueue(vehicle, parsed);
}

std::string VyrSimRobot::getUpdateStateCommandTemplate() { return RobotUpdater::updateStateCommandTemplate(); }

std::string VyrSimRobot::updateSimRobotState(std::string command) {
  try {
    // Parsing without exceptions gives a discarded value for bad text, so that case gets its own
    // reply.
    const json parsed = json::parse(command, nullptr, false);
    if (parsed.is_discarded()) return failedReply("invalid json");
    // Anything but an object counts as having no id, so ["AMR-01"] gets the same reply as an
    // object without vehicle_id.
    const auto id = parsed.is_object() ? parsed.find("vehicle_id") : parsed.end();
    if (id == parsed.end() || !id->is_string()) return failedReply("No vehicle_id in command");
    const std::string vehicle = id->get<std::string>();
    std::unique_lock<std::shared_mutex> lock(m_sim_robots_mutex);
    const auto robot = m_sim_robots.find(vehicle);
    if (robot == m_sim_robots.end()) return failedReply(kNoSimRobot + vehicle);
    return robot->second->updater().executeUpdateStateCommand(parsed);
  } catch (const std::exception& e) {
    // A wrongly typed member ends up here; the members applied before it keep their new values.
    return json{{"error", e.what()}}.dump();
  }
}
