// The real robot record: construction, teardown, dropping the request-port
// connections, the accessors and the status thread's frame.
#include <exception>

#include <boost/thread/locks.hpp>

#include "real_robot.h"
#include "utils/logger/logger.h"

namespace vyr {

real_robot::real_robot(std::string vehicleId_, std::string ip_, uint32_t pushInterval_, LinkTimings timings_)
    : includedFields(nlohmann::json::array()),
      vehicleId(std::move(vehicleId_)),
      ip(std::move(ip_)),
      pushInterval(pushInterval_),
      timings(timings_),
      slots{{19204, &client19204, &mutex19204, 40},
            {19205, &client19205, &mutex19205, 50},
            {19206, &client19206, &mutex19206, 60},
            {19207, &client19207, &mutex19207, 70},
            {19210, &client19210, &mutex19210, 100}} {
  resetStatus();
  initIncludedFields();
  // Written before the status thread starts: this module's logger is built
  // by its first use, and that first use must not race with the thread's.
  QLM_LOG_RAW(warning, "Initialized real robot " + vehicleId + " with ip: " + ip);
  statusThread = boost::thread([this] { runStatusThread(); });
}

real_robot::~real_robot() {
  requestStop();
  try {
    if (statusThread.joinable()) statusThread.join();
  } catch (...) {
  }
  try {
    QLM_LOG(info, "background thread stopped", vehicleId, ip);
    for (PortSlot& slot : slots) {
      slot.client->reset();
      QLM_LOG(info, "clear " + std::to_string(slot.port) + " connection", vehicleId, ip);
    }
    pushClient.reset();
    QLM_LOG(info, "clear 19301 connection", vehicleId, ip);
    QLM_LOG(info, "reset all tcp connections", vehicleId, ip);
    QLM_LOG_TEXT(warning, "real_robot " + vehicleId + " with ip " + ip + " has destructed");
  } catch (...) {
    // Only the log lines can fail; the members go all the same.
  }
}

void real_robot::requestStop() {
  {
    std::lock_guard<std::mutex> lock(stopMutex);
    running = false;
  }
  stopped.notify_all();
}

void real_robot::clearConnections() {
  QLM_LOG(info, "clear all TCP connections start", vehicleId, ip);
  for (PortSlot& slot : slots) {
    const std::string tag = "clear " + std::to_string(slot.port) + " connection";
    boost::unique_lock<boost::mutex> lock(*slot.mutex, boost::try_to_lock);
    if (!lock.owns_lock()) {
      QLM_LOG(info, tag, vehicleId, ip, "busy");
      continue;
    }
    slot.client->reset();
    lock.unlock();
    QLM_LOG(info, tag, vehicleId, ip);
  }
  QLM_LOG(info, "clear all tcp connections end", vehicleId, ip);
}

real_robot::PortSlot* real_robot::slotOf(uint16_t port) {
  for (PortSlot& slot : slots)
    if (slot.port == port) return &slot;
  return nullptr;
}

void real_robot::resetStatus() {
  boost::unique_lock<boost::shared_mutex> lock(statusMutex);
  robotStatus.Clear();
  robotStatus.set_uuid(vehicleId);
  robotStatus.set_connection_status(0);
  auto* param = robotStatus.add_params();
  param->set_key("ip");
  param->set_string_value(ip);
}

qlm::protocol::vyr::Message_RobotStatus real_robot::getRobotStatus() const {
  boost::shared_lock<boost::shared_mutex> lock(statusMutex);
  return robotStatus;
}

int32_t real_robot::getNetworkDelay() const {
  boost::shared_lock<boost::shared_mutex> lock(delayMutex);
  return networkDelay;
}

std::string real_robot::getErrorMsg() const {
  boost::lock_guard<boost::mutex> lock(errorMutex);
  return errorMsg;
}

bool real_robot::pauseWhileRunning(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(stopMutex);
  stopped.wait_for(lock, duration, [this] { return !running.load(); });
  return running.load();
}

void real_robot::runStatusThread() {
  try {
    updateRobotStatus();
  } catch (const std::exception& e) {
    try {
      QLM_LOG(error, vehicleId, "status thread ended", e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      QLM_LOG(error, vehicleId, "status thread ended", "unknown exception");
    } catch (...) {
    }
  }
}

}  // namespace vyr
