// Robot: the look-ups into the road network of the robot's group (names,
// labels and bins to point ids, landmarks) and the position update.
#include "traffic/robot.h"

#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

const qlm::algorithm::TopoGraph* Robot::groupTopology() const {
  return dispatcher ? dispatcher->groupTopology(group) : nullptr;
}

int32_t Robot::location2Id(const std::string& location) const {
  int32_t id = -1;
  if (getIdByBin(location, id) || getIdByLabel(location, id) || getIdByLm(location, id)) return id;
  QLM_LOG(debug, "location2Id", "cannot find location in map", location);
  return -1;
}

bool Robot::getIdByBin(const std::string& binName, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto bin = topology->bins.find(binName);
  if (bin == topology->bins.end()) return false;
  auto point = topology->nameIds.find(bin->second.pointName);
  if (point == topology->nameIds.end()) {
    QLM_LOG_TEXT(warning, "Cannot find " + bin->second.pointName + " of " + binName + " in Map");
    return false;
  }
  id = point->second;
  return true;
}

bool Robot::getIdByLabel(const std::string& label, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->labelIds.find(label);
  if (it == topology->labelIds.end()) return false;
  id = it->second;
  return true;
}

bool Robot::getIdByLm(const std::string& pointName, int32_t& id) const {
  id = -1;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return false;
  auto it = topology->nameIds.find(pointName);
  if (it == topology->nameIds.end()) return false;
  id = it->second;
  return true;
}

qlm::algorithm::Landmark Robot::getLandmark(int32_t id, bool inCurrentArea) const {
  qlm::algorithm::Landmark out;
  const qlm::algorithm::TopoGraph* topology = groupTopology();
  if (!topology) return out;
  if (inCurrentArea) {
    if (!topology->getLandmark(id, currentMap, out)) return qlm::algorithm::Landmark();
    return out;
  }
  auto it = topology->landmarks.find(id);
  return it == topology->landmarks.end() ? out : it->second;
}

// Placeholders until the position update is built.

void Robot::updateRobotToPoPos() {}

bool Robot::getLandmarkName(int32_t, std::string&) const { return false; }

bool Robot::getEdgeCurve(int32_t, int32_t, qlm::algorithm::CubicBezier&) const { return false; }

bool Robot::getEdge(int32_t, int32_t, qlm::algorithm::PathCost&) const { return false; }

bool Robot::isPathInBlockRegion(int32_t, int32_t) const { return false; }

std::string Robot::getAreaMapName(const std::string&) const { return std::string(); }

bool Robot::robotReportsErrors() const { return false; }
