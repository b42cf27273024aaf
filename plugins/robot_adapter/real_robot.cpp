// The real robot record: construction, teardown, dropping the request-port
// connections and the accessors.
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/thread/locks.hpp>

#include "link_io.h"
#include "real_robot.h"
#include "utils/logger/logger.h"

namespace vyr {

real_robot::StreamIo::StreamIo(boost::asio::io_context& loop)
    : connection(std::make_shared<network::link_connection>(loop)), pause(loop) {}

real_robot::real_robot(std::string vehicleId_, std::string ip_, uint32_t pushInterval_, LinkTimings timings_)
    : includedFields(nlohmann::json::array()),
      vehicleId(std::move(vehicleId_)),
      ip(std::move(ip_)),
      pushInterval(pushInterval_),
      timings(timings_),
      slots{{19204, 40}, {19205, 50}, {19206, 60}, {19207, 70}, {19210, 100}},
      loop(LinkIo::instance().next()) {
  resetStatus();
  initIncludedFields();
  // Written before the stream starts: this module's logger is built by its
  // first use, and that first use must not race with the loop's.
  QLM_LOG_RAW(warning, "Initialized real robot " + vehicleId + " with ip: " + ip);
  streamIo = std::make_shared<StreamIo>(loop);
  boost::asio::post(loop, [this] { streamStep([this] { connectPushPort(); }); });
}

std::shared_ptr<real_robot> real_robot::makeShared(std::string vehicleId, std::string ip, uint32_t pushInterval,
                                                   LinkTimings timings) {
  return std::shared_ptr<real_robot>(
      new real_robot(std::move(vehicleId), std::move(ip), pushInterval, timings), [](real_robot* robot) {
        if (!LinkIo::instance().onLoopThread()) {
          delete robot;
          return;
        }
        try {
          std::thread([robot] { delete robot; }).detach();
        } catch (...) {
          // No thread to be had: the record is left behind rather than
          // waiting here for the loop this very thread is running.
          robot->requestStop();
        }
      });
}

real_robot::~real_robot() {
  requestStop();
  {
    std::unique_lock<std::mutex> lock(endMutex);
    ended.wait(lock, [this] { return streamEnded && requestsInFlight == 0; });
  }
  // Every connection is closed on the loop before the record goes, and
  // this waits for it: nothing of the record runs on the loop afterwards
  // (not even a closing line, which could outlive the process's logger).
  std::vector<std::shared_ptr<network::link_connection>> open;
  for (PortSlot& slot : slots) {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.connection) open.push_back(std::move(slot.connection));
  }
  open.push_back(streamIo->connection);
  try {
    std::promise<void> closed;
    auto done = closed.get_future();
    boost::asio::post(loop, [&open, &closed] {
      for (const auto& connection : open) connection->close();
      closed.set_value();
    });
    done.wait();
  } catch (...) {
    // The connections close with their last owner all the same.
  }
  try {
    QLM_LOG(info, "background thread stopped", vehicleId, ip);
    for (PortSlot& slot : slots) QLM_LOG(info, "clear " + std::to_string(slot.port) + " connection", vehicleId, ip);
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
  // The stream's pending wait or transfer ends now; its handler sees the
  // record stopped and ends the chain.
  const auto io = streamIo;
  if (io) {
    boost::asio::post(loop, [io] {
      io->pause.cancel();
      io->connection->abort();
    });
  }
  // The requests in progress end too: their connections are aborted on the
  // loop, and their handlers see it; requests still waiting for a port go
  // unsent.
  for (PortSlot& slot : slots) {
    std::shared_ptr<network::link_connection> busy;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.busy) busy = slot.connection;
    }
    if (busy) boost::asio::post(loop, [busy] { busy->abort(); });
  }
}

void real_robot::clearConnections() {
  QLM_LOG(info, "clear all TCP connections start", vehicleId, ip);
  for (PortSlot& slot : slots) {
    const std::string tag = "clear " + std::to_string(slot.port) + " connection";
    std::shared_ptr<network::link_connection> idle;
    bool busy = false;
    {
      std::lock_guard<std::mutex> lock(slot.mutex);
      busy = slot.busy;
      if (!busy) idle.swap(slot.connection);
    }
    if (busy) {
      QLM_LOG(info, tag, vehicleId, ip, "busy");
      continue;
    }
    if (idle) boost::asio::post(idle->loop(), [idle] { idle->close(); });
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
  auto fresh = std::make_shared<qlm::protocol::vyr::Message_RobotStatus>();
  fresh->set_uuid(vehicleId);
  fresh->set_connection_status(0);
  auto* param = fresh->add_params();
  param->set_key("ip");
  param->set_string_value(ip);
  boost::unique_lock<boost::shared_mutex> lock(statusMutex);
  robotStatus = std::move(fresh);
  ++statusVersion;
}

qlm::protocol::vyr::Message_RobotStatus real_robot::getRobotStatus() const {
  boost::shared_lock<boost::shared_mutex> lock(statusMutex);
  return *robotStatus;
}

std::shared_ptr<const qlm::protocol::vyr::Message_RobotStatus> real_robot::statusSnapshot(uint64_t& version) const {
  boost::shared_lock<boost::shared_mutex> lock(statusMutex);
  version = statusVersion;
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

}  // namespace vyr
