// VyrRobotAdapter: the dispatcher's commands to the real robots. The
// command call-back files each real robot's commands into that vehicle's
// queue; the vehicle's sender takes them in order and sends each through
// the vehicle's current record, retrying a failed send until it succeeds or
// the vehicle leaves the scene.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <google/protobuf/util/json_util.h>

#include "log_failure.h"
#include "vyr_robot_adapter.h"

using qlm::protocol::vyr::Message_RobotCMD;
using qlm::protocol::vyr::Message_VyrCMD;
using vyr::logFailure;

namespace {

using Clock = std::chrono::steady_clock;

// How long a sender waits for a command before it looks at the scene again.
constexpr std::chrono::milliseconds kTakeSlice(10);

int64_t millisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string jsonOf(const Message_RobotCMD& command) {
  std::string text;
  (void)google::protobuf::util::MessageToJsonString(command, &text);
  return text;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

void VyrRobotAdapter::messageVyrCMDCallback(google::protobuf::Message* message) {
  const auto* commands = dynamic_cast<const Message_VyrCMD*>(message);
  if (!commands) {
    QLM_LOG_TEXT(error, "messageVyrCMDCallback: not a Message_VyrCMD");
    return;
  }
  const Message_VyrCMD copy = *commands;
  if (copy.robot_cmds_size() == 0) return;
  // The queues have one producer each: whichever publisher's thread
  // delivers, one message is filed at a time.
  std::lock_guard<std::mutex> producer(producerMutex);
  for (const auto& command : copy.robot_cmds()) {
    const std::string& v = command.uuid();
    bool simulated = false;
    bool known = false;
    {
      std::shared_lock<std::shared_mutex> lock(robotsMutex);
      simulated = std::find(simRobotIds.begin(), simRobotIds.end(), v) != simRobotIds.end();
      known = realRobots.count(v) != 0;
    }
    // A skipped command costs only itself: the dispatcher sends the whole
    // fleet's commands in one message.
    if (simulated) {
      QLM_LOG_RAW(info, "rcv command with vehicle_id to simulation robot: " + v);
      continue;
    }
    if (!known) {
      QLM_LOG_RAW(error, "don't have robot with vehicle_id: " + v);
      continue;
    }
    logFailure("VyrCommand", [&] { queueCommand(command); });
  }
}

void VyrRobotAdapter::queueCommand(const Message_RobotCMD& command) {
  const auto start = Clock::now();
  const std::string& v = command.uuid();
  // Only this producer inserts, so the look-up needs no lock.
  const auto existing = commandQueues.find(v);
  if (existing != commandQueues.end()) {
    const std::string json = jsonOf(command);
    const size_t n = existing->second->size_approx();
    const bool put = existing->second->enqueue(command);
    QLM_LOG(info, v, "VyrCommand", "push", boolText(put), n + 1, millisecondsSince(start), json);
    return;
  }
  addingQueue.store(true);
  {
    std::unique_lock<std::shared_mutex> lock(queuesMutex);
    const std::string json = jsonOf(command);
    auto queue = std::make_unique<CommandQueue>(1);
    const bool put = queue->enqueue(command);
    const size_t n = queue->size_approx();
    commandQueues.emplace(v, std::move(queue));
    addingQueue.store(false);
    QLM_LOG(info, v, "VyrCommand", "add", boolText(put), n, millisecondsSince(start), json);
  }
  // Starts the vehicle's sender; nothing of ours is held meanwhile.
  vehicleAdded(v);
}

void VyrRobotAdapter::startCommandSender(std::string vehicleId) {
  std::lock_guard<std::mutex> lock(threadsMutex);
  if (stopping) return;
  try {
    workers.emplace_back([this, vehicleId] {
      logFailure("sendRobotCommands " + vehicleId, [this, &vehicleId] { sendRobotCommands(vehicleId); });
    });
  } catch (const std::exception& e) {
    QLM_LOG(error, vehicleId, "startCommandSender", std::string(e.what()));
  }
}

bool VyrRobotAdapter::sendOnce(const RobotPtr& robot, const Message_RobotCMD& command) {
  bool sent = false;
  // A send that raises counts as failed and is retried like one.
  logFailure("sendRobotCMD " + command.uuid(), [&] {
    nlohmann::json answer;
    sent = robot->sendRobotCMD(command, answer);
  });
  return sent;
}

void VyrRobotAdapter::sendRobotCommands(const std::string& v) {
  const vyr::LinkTimings timings = ownTimings;
  for (;;) {
    if (addingQueue.load()) {
      if (!pause(kTakeSlice)) return;
      continue;
    }
    Message_RobotCMD command;
    bool taken = false;
    size_t waiting = 0;
    {
      std::shared_lock<std::shared_mutex> lock(queuesMutex);
      const auto queue = commandQueues.find(v);
      if (queue != commandQueues.end()) {
        taken = queue->second->wait_dequeue_timed(command, std::chrono::microseconds(kTakeSlice));
        waiting = queue->second->size_approx() + 1;
      }
    }
    while (sceneUpdating.load() > 0) {
      QLM_LOG(warning, v, "RobotCommand", -1, static_cast<int64_t>(timings.scenePause.count()), waiting,
              "wait for updating scene");
      if (!pause(timings.scenePause)) return;
    }
    if (!pause(std::chrono::milliseconds(0))) return;
    if (!taken) continue;

    const auto start = Clock::now();
    const std::string json = jsonOf(command);
    int attempts = 1;
    RobotPtr robot = findRobot(v);
    if (!robot) {
      QLM_LOG_RAW(error, "RobotCommand error: vehicle_id dismatch [" + v + "]");
      continue;
    }
    bool sent = sendOnce(robot, command);
    while (!sent) {
      if (!pause(timings.commandRetry)) return;
      // Looked up again: a new record of the same vehicle serves the command.
      robot = findRobot(v);
      if (!robot) {
        QLM_LOG_RAW(error, "sendRobotCMD error: vehicle_id dismatch [" + v + "]");
        break;
      }
      sent = sendOnce(robot, command);
      QLM_LOG(info, v, "SendRetry", attempts, json);
      ++attempts;
    }
    QLM_LOG(info, v, "RobotCommand", attempts, millisecondsSince(start), waiting, json);
  }
}
