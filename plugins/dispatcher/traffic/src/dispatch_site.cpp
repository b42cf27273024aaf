// DispatchSite: the queries on the site the robots share.
#include "traffic/dispatch_site.h"

// With positive ratios, priority and waiting lower the cost, which may go negative. With ratios 1
// for distance, 10 for priority and 0.5 for waiting, distance 20, priority 1 and wait 4 give 20 -
// 10 - 2 = 8.
double DispatchSite::getAgvCost(double distance, int32_t priority, double waitTime) const {
  return m_dist_ratio * distance - priority * m_priority_ratio - m_wait_time_ratio * waitTime;
}

double DispatchSite::getQueueFactor() const { return m_queue_factor; }

double DispatchSite::getSlowDownFactor() const { return m_slow_down_factor; }

double DispatchSite::getStopFactor() const { return m_stop_factor; }

// Inverts the robots' point lists into point-to-robots maps. addRobotSharePoint() reads only these
// maps, so this must run first, and again once the lists change.
void DispatchSite::indexSharePoints() {
  m_park_point_robots.clear();
  m_charge_point_robots.clear();
  for (const auto& entry : m_robots) {
    for (int32_t id : entry.second.parkPoints) m_park_point_robots[id].push_back(entry.first);
    for (int32_t id : entry.second.chargePoints) m_charge_point_robots[id].push_back(entry.first);
  }
}

void DispatchSite::addRobotSharePoint(const std::string& robotName, int32_t pointId) {
  auto share = [&](const std::unordered_map<int32_t, std::vector<std::string>>& owners,
                   std::map<std::string, std::vector<int32_t>>& shares) {
    auto found = owners.find(pointId);
    if (found == owners.end()) return;
    for (const std::string& owner : found->second) {
      // If A and B both list point 7, a call for A adds 7 to B's shares only. Nothing checks for
      // an earlier entry, so a repeated call adds it twice.
      if (owner != robotName) shares[owner].push_back(pointId);
    }
  };
  share(m_park_point_robots, m_topology.parkPointShares);
  share(m_charge_point_robots, m_topology.chargePointShares);
}

// `group` stays untouched when the robot is unknown.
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
