// DispatchSite: the queries on the site the robots share.
#include "traffic/dispatch_site.h"

double DispatchSite::getAgvCost(double distance, int32_t priority, double waitTime) const {
  return m_dist_ratio * distance - priority * m_priority_ratio - m_wait_time_ratio * waitTime;
}

double DispatchSite::getQueueFactor() const { return m_queue_factor; }

double DispatchSite::getSlowDownFactor() const { return m_slow_down_factor; }

double DispatchSite::getStopFactor() const { return m_stop_factor; }

void DispatchSite::addRobotSharePoint(const std::string& robotName, int32_t pointId) {
  for (const auto& entry : m_robots) {
    if (entry.first == robotName) continue;
    if (entry.second.parkPoints.count(pointId)) m_topology.parkPointShares[entry.first].push_back(pointId);
    if (entry.second.chargePoints.count(pointId)) m_topology.chargePointShares[entry.first].push_back(pointId);
  }
}

bool DispatchSite::robotGroup(const std::string& robotName, std::string& group) const {
  auto it = m_robots.find(robotName);
  if (it == m_robots.end()) return false;
  group = it->second.group;
  return true;
}

const qlm::algorithm::TopoGraph* DispatchSite::groupTopology(const std::string& group) const {
  auto it = m_topology.groups.find(group);
  return it == m_topology.groups.end() ? nullptr : &it->second;
}

qlm::algorithm::Landmark DispatchSite::robotLandmark(const std::string& robotName, int32_t pointId) const {
  auto it = m_robots.find(robotName);
  if (it == m_robots.end()) return qlm::algorithm::Landmark();
  return it->second.getLandmark(pointId, true);
}
