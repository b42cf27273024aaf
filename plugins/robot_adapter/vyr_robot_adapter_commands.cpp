// VyrRobotAdapter: the dispatcher's commands to the real robots. The
// command call-back files each real robot's commands into that vehicle's
// queue; a chain of handlers on an event loop of LinkIo takes them in order
// and sends each through the vehicle's current record, retrying a failed
// send until it succeeds, the vehicle leaves the scene or the command grows
// stale. No thread waits per vehicle: a vehicle with nothing queued costs
// nothing, and a robot that does not answer holds only its own queue.
//
// A queue is bounded: beyond kMaxQueuedCommands the oldest command is
// dropped with a warning. A lock request (4005) replaces the one still
// queued for the same vehicle, and one being retried gives way to a newer
// one, so a robot whose port hangs gets the latest lock request only.
#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <google/protobuf/util/json_util.h>

#include "link_io.h"
#include "log_failure.h"
#include "vyr_robot_adapter.h"

using qlm::protocol::vyr::Message_RobotCMD;
using qlm::protocol::vyr::Message_VyrCMD;
using vyr::logFailure;

namespace {

using Clock = std::chrono::steady_clock;

// The lock request the dispatcher renews every pass.
constexpr int32_t kLockRequest = 4005;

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

// One vehicle's queue and the state of its chain.
struct VyrRobotAdapter::VehicleQueue {
  explicit VehicleQueue(std::string id, boost::asio::io_context& l) : vehicleId(std::move(id)), loop(l), timer(l) {}
  const std::string vehicleId;
  boost::asio::io_context& loop;
  boost::asio::steady_timer timer;  // the chain's pauses; the chain only
  std::mutex mutex;                 // guards the two below
  std::deque<QueuedCommand> commands;
  bool sending = false;  // a chain runs: it takes, sends, retries or pauses
};

// The command a chain has in hand.
struct VyrRobotAdapter::Sending {
  std::shared_ptr<VehicleQueue> queue;
  QueuedCommand command;
  std::string json;
  Clock::time_point start;
  int attempts = 1;
  size_t waiting = 0;  // the queue's length when it was taken, itself included
};

void VyrRobotAdapter::messageVyrCMDCallback(google::protobuf::Message* message) {
  const auto* commands = dynamic_cast<const Message_VyrCMD*>(message);
  if (!commands) {
    QLM_LOG_TEXT(error, "messageVyrCMDCallback: not a Message_VyrCMD");
    return;
  }
  if (commands->robot_cmds_size() == 0) return;
  // One message is filed at a time, whichever publisher's thread delivers,
  // so each vehicle's commands keep their order.
  std::lock_guard<std::mutex> producer(producerMutex);
  for (const auto& command : commands->robot_cmds()) {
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
  std::shared_ptr<VehicleQueue> queue;
  bool added = false;
  {
    std::lock_guard<std::mutex> lock(queuesMutex);
    auto& slot = commandQueues[v];
    if (!slot) {
      slot = std::make_shared<VehicleQueue>(v, vyr::LinkIo::instance().next());
      added = true;
    }
    queue = slot;
  }
  const std::string json = jsonOf(command);
  std::vector<QueuedCommand> dropped;
  size_t length = 0;
  bool startChain = false;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto& commands = queue->commands;
    if (command.code() == kLockRequest) {
      for (auto it = commands.begin(); it != commands.end();) {
        if (it->command.code() != kLockRequest) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(*it));
        it = commands.erase(it);
      }
    }
    while (commands.size() >= kMaxQueuedCommands) {
      dropped.push_back(std::move(commands.front()));
      commands.pop_front();
    }
    commands.push_back({command, start});
    length = commands.size();
    startChain = !queue->sending;
    queue->sending = true;
  }
  for (const auto& old : dropped) {
    const char* why = old.command.code() == kLockRequest && command.code() == kLockRequest ? "replaced" : "queue full";
    QLM_LOG(warning, v, "VyrCommand", "drop", why, jsonOf(old.command));
  }
  QLM_LOG(info, v, "VyrCommand", added ? "add" : "push", boolText(true), length, millisecondsSince(start), json);
  if (startChain) startSending(queue);
}

void VyrRobotAdapter::startSending(const std::shared_ptr<VehicleQueue>& queue) {
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    ++sendingChains;
  }
  boost::asio::post(queue->loop, [this, queue] { sendNext(queue); });
}

void VyrRobotAdapter::endSending(const std::shared_ptr<VehicleQueue>& queue) {
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->sending = false;
  }
  std::lock_guard<std::mutex> lock(threadsMutex);
  --sendingChains;
  threadsWake.notify_all();
}

bool VyrRobotAdapter::stopped() {
  std::lock_guard<std::mutex> lock(threadsMutex);
  return stopping;
}

void VyrRobotAdapter::sendNext(const std::shared_ptr<VehicleQueue>& queue) {
  try {
    for (;;) {
      if (stopped()) {
        endSending(queue);
        return;
      }
      auto sending = std::make_shared<Sending>();
      sending->queue = queue;
      {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->commands.empty()) {
          queue->sending = false;
          std::lock_guard<std::mutex> threads(threadsMutex);
          --sendingChains;
          threadsWake.notify_all();
          return;
        }
        sending->command = std::move(queue->commands.front());
        queue->commands.pop_front();
        sending->waiting = queue->commands.size() + 1;
      }
      sending->json = jsonOf(sending->command.command);
      if (stale(*sending)) continue;
      sendTaken(sending);
      return;
    }
  } catch (const std::exception& e) {
    // The chain ends; the next command queued starts a new one.
    QLM_LOG(error, queue->vehicleId, "sendRobotCommands", std::string(e.what()));
    endSending(queue);
  }
}

void VyrRobotAdapter::sendTaken(const std::shared_ptr<Sending>& sending) {
  const auto queue = sending->queue;
  const std::string& v = queue->vehicleId;
  if (stopped()) {
    endSending(queue);
    return;
  }
  const RobotPtr robot = findRobot(v);
  if (!robot) {
    QLM_LOG_RAW(error, "RobotCommand error: vehicle_id dismatch [" + v + "]");
    sendNext(queue);
    return;
  }
  // Nothing is sent while the scene changes: the command waits in hand.
  if (sceneUpdating.load() > 0) {
    QLM_LOG(warning, v, "RobotCommand", -1, static_cast<int64_t>(ownTimings.scenePause.count()), sending->waiting,
            "wait for updating scene");
    pauseSending(queue, ownTimings.scenePause, [this, sending] { sendTaken(sending); });
    return;
  }
  sending->start = Clock::now();
  sendOnce(robot, sending);
}

bool VyrRobotAdapter::stale(const Sending& sending) {
  const int64_t age = millisecondsSince(sending.command.queued);
  if (age <= ownTimings.commandDeadline.count()) return false;
  QLM_LOG(warning, sending.queue->vehicleId, "RobotCommand", "drop", "stale", age, sending.json);
  return true;
}

bool VyrRobotAdapter::superseded(const Sending& sending) {
  if (sending.command.command.code() != kLockRequest) return false;
  {
    std::lock_guard<std::mutex> lock(sending.queue->mutex);
    const auto& commands = sending.queue->commands;
    if (std::none_of(commands.begin(), commands.end(),
                     [](const QueuedCommand& c) { return c.command.code() == kLockRequest; }))
      return false;
  }
  QLM_LOG(warning, sending.queue->vehicleId, "VyrCommand", "drop", "replaced", sending.json);
  return true;
}

void VyrRobotAdapter::pauseSending(const std::shared_ptr<VehicleQueue>& queue, std::chrono::milliseconds duration,
                                   std::function<void()> next) {
  queue->timer.expires_after(duration);
  queue->timer.async_wait([this, queue, next = std::move(next)](const boost::system::error_code&) {
    try {
      next();
    } catch (const std::exception& e) {
      QLM_LOG(error, queue->vehicleId, "sendRobotCommands", std::string(e.what()));
      endSending(queue);
    }
  });
}

void VyrRobotAdapter::sendOnce(const RobotPtr& robot, const std::shared_ptr<Sending>& sending) {
  const auto queue = sending->queue;
  robot->sendRobotCMDAsync(sending->command.command, [this, sending, queue](bool sent, const nlohmann::json*) {
    boost::asio::post(queue->loop, [this, sending, sent] { sent ? commandDone(sending) : retryLater(sending); });
  });
}

void VyrRobotAdapter::commandDone(const std::shared_ptr<Sending>& sending) {
  QLM_LOG(info, sending->queue->vehicleId, "RobotCommand", sending->attempts, millisecondsSince(sending->start),
          sending->waiting, sending->json);
  sendNext(sending->queue);
}

void VyrRobotAdapter::retryLater(const std::shared_ptr<Sending>& sending) {
  const auto queue = sending->queue;
  pauseSending(queue, ownTimings.commandRetry, [this, sending, queue] {
    if (stopped()) {
      endSending(queue);
      return;
    }
    const std::string& v = queue->vehicleId;
    // Looked up again: a new record of the same vehicle serves the command.
    const RobotPtr robot = findRobot(v);
    if (!robot) {
      QLM_LOG_RAW(error, "sendRobotCMD error: vehicle_id dismatch [" + v + "]");
      commandDone(sending);
      return;
    }
    if (stale(*sending) || superseded(*sending)) {
      sendNext(queue);
      return;
    }
    sendOnce(robot, sending);
    QLM_LOG(info, v, "SendRetry", sending->attempts, sending->json);
    ++sending->attempts;
  });
}

void VyrRobotAdapter::cutSendingPauses() {
  std::vector<std::shared_ptr<VehicleQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(queuesMutex);
    for (const auto& entry : commandQueues) queues.push_back(entry.second);
  }
  for (const auto& queue : queues) boost::asio::post(queue->loop, [queue] { queue->timer.cancel(); });
}
