// Door: which robots have the door on their way, the window cut before a
// door that is not open, and the open and close calls to the door's
// plug-in.
#include "traffic/door.h"

#include <algorithm>
#include <sstream>

#include "stopwatch.h"
#include "traffic/dispatch_site.h"
#include "traffic/device_provider.h"
#include "utils/logger/logger.h"

namespace {

constexpr int64_t kCallGapNs = 2000000000;  // calls to the door's plug-in at least 2 s apart
constexpr int32_t kOpen = 1;
constexpr int32_t kClose = 0;

// The index of the first task whose edge, in either direction, is one of
// the door's paths; -1 when none is.
int32_t firstDoorStep(const qlm::algorithm::TopoGraph& topology, const std::set<std::string>& pathNames,
                      const std::vector<RobotMoveTask>& tasks) {
  const auto isDoorPath = [&](int32_t source, int32_t target) {
    auto it = topology.paths.find({source, target});
    return it != topology.paths.end() && it->second && pathNames.count(it->second->name) > 0;
  };
  for (size_t i = 0; i < tasks.size(); ++i) {
    const RobotMoveTask& t = tasks[i];
    if (isDoorPath(t.source_point_id, t.target_point_id) || isDoorPath(t.target_point_id, t.source_point_id)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

}  // namespace

Door::Door() : lastCall(steadyNowNs()) {}

void Door::resetRobots() {
  requests.clear();
  if (!dispatcher) return;
  for (const auto& robot : dispatcher->m_robots) requests[robot.first] = REQUEST_NEVER;
}

void Door::clearRequests() {
  for (auto& request : requests) {
    if (request.second != REQUEST_NEVER) request.second = REQUEST_NONE;
  }
}

void Door::modifyTask(std::string group, std::string robotName, std::vector<RobotMoveTask>& tasks,
                      std::vector<RobotMoveTask>& window) {
  if (!dispatcher) return;
  auto topology = dispatcher->m_topology.groups.find(group);
  if (topology == dispatcher->m_topology.groups.end()) return;

  const int32_t k = firstDoorStep(topology->second, pathNames, tasks);
  std::ostringstream text;
  text << group << "|" << k << "|" << window.size() << "|" << status.door_status() << "|" << status.in_place()
       << "|";
  if (k >= 0 && static_cast<size_t>(k) < window.size() && !status.door_status()) {
    // The robot is not sent through a door that is not open; with nothing
    // left to drive it waits for the door.
    window.erase(window.begin() + k, window.end());
    if (window.empty()) dispatcher->m_wait_for.add({robotName, name, true, WaitEdge::DOOR, name, ""});
  }
  text << window.size() << "|";

  int32_t& request = requests.emplace(robotName, REQUEST_NONE).first->second;
  if (k == 0) {
    request = REQUEST_OPEN;
    text << 0 << "|";
  } else if (k > 0) {
    // The distance to the door step, the current step not counted.
    double d = 0.0;
    for (int32_t i = 1; i < k; ++i) d += tasks[static_cast<size_t>(i)].remaining_length;
    text << d << "|";
    request = dispatcher->OpenDoorDist.get() > d ? REQUEST_OPEN : REQUEST_NONE;
  }
  text << request;
  QLM_LOG(debug, "modifyTask", name, robotName, text.str());
}

void Door::run() {
  std::ostringstream text;
  for (const auto& request : requests) text << request.first << "|" << request.second << "|";
  QLM_LOG(debug, "DoorStatus", name, status.door_status(), status.in_place(), status.connected(), text.str());
  if (requests.empty() || !dispatcher) return;

  const auto anyWith = [&](int32_t value) {
    return std::any_of(requests.begin(), requests.end(), [&](const auto& r) { return r.second == value; });
  };
  if (anyWith(REQUEST_OPEN)) {
    if (!status.door_status() && canCall()) dispatcher->actions->callDoor(pluginName(), name, kOpen);
  } else if (anyWith(REQUEST_NONE)) {
    if (status.door_status() && canCall()) dispatcher->actions->callDoor(pluginName(), name, kClose);
  }
}

bool Door::canCall() {
  const int64_t now = steadyNowNs();
  if (now - lastCall <= kCallGapNs) return false;
  lastCall = now;
  return true;
}

std::string Door::pluginName() const {
  return device_provider::serving(device_provider::Device::Door, simulated,
                                  dispatcher ? dispatcher->DoorProvider.get() : std::string());
}
