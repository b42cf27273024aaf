// Records of the road-network topology: landmarks (map points), edge costs
// and their per-pass raises, cached search results, topological positions, regions
// and bin locations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "planning/cubic_bezier.h"

namespace qlm {
namespace algorithm {

// A directed path of the network: (source landmark id, target landmark id).
using PathKey = std::pair<int32_t, int32_t>;

// A sampled curve that no one changes any more, shared by the map tables,
// every group topology holding its area and every copy of those: a curve's
// samples are kept once however many groups and copies read them.
using SharedCurve = std::shared_ptr<const CubicBezier>;

// One map point of a topology.
struct Landmark {
  int32_t id = -1;
  std::string label;
  std::string name;
  std::vector<int32_t> neighbours;  // every q for which the path (id, q) exists; filled by init
  std::string area;
  double x = 0.0;
  double y = 0.0;
  double dir = 0.0;
  bool ignoreDir = false;
  bool switchMap = false;  // a map-switch point (name prefix "SM")
};

// Cost entry of a path in a group's base map or a robot's current map.
struct PathCost {
  PathKey ids{-1, -1};
  double cost = 0.0;     // curve length at init, raised by the per-pass cost updates
  bool oneWay = false;   // the reverse path does not exist
  // The path's curve in the owning TopoGraph's `paths`; valid while that
  // graph or a copy of it lives (they share the curve).
  const CubicBezier* curve = nullptr;
};

// A robot of a group. Its view of the network in a pass is the group's
// base map with the raises of the other robots (TopoGraph::raises).
struct RobotTopo {
  std::string name;
};

// One raise of a path's cost in a pass: by whom (an id of the topology's
// table of raisers) and by how much.
struct CostRaise {
  int32_t by = -1;
  double amount = 0.0;
};

struct PathKeyHash {
  size_t operator()(const PathKey& key) const {
    return std::hash<uint64_t>()((static_cast<uint64_t>(static_cast<uint32_t>(key.first)) << 32) |
                                 static_cast<uint32_t>(key.second));
  }
};

// A cached search result: ids from the target back to the start landmark and
// the summed curve length, -1 when no path was found.
struct CachedPath {
  std::vector<int32_t> ids;
  double cost = -1.0;
};

// A robot's place on the network: on path (sourceId, targetId) with
// `percentage` (0 to 1) of its length covered.
struct TopoPos {
  int32_t sourceId = -1;
  int32_t targetId = -1;
  double percentage = 0.0;
};

inline bool operator==(const TopoPos& a, const TopoPos& b) {
  return a.sourceId == b.sourceId && a.targetId == b.targetId && a.percentage == b.percentage;
}

// A robot pose in map metres and radians.
struct Pose {
  double x = 0.0;
  double y = 0.0;
  double theta = 0.0;
};

// A polygon of one area's map (mutex and avoid-obstacle regions).
struct Region {
  std::string area;
  std::vector<Point> polygon;
};

// A bin location of a map: the bin, the landmark it stands at and its bin
// tasks (task name -> the task object).
struct BinLocation {
  std::string name;
  std::string pointName;
  std::map<std::string, nlohmann::json> binTasks;
};

// Even-odd ray-casting test of a point against a polygon; a polygon without
// vertices contains nothing.
bool pointInPolygon(const Point& p, const std::vector<Point>& polygon);

}  // namespace algorithm
}  // namespace qlm
