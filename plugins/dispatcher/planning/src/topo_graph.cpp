// The group topology's copy rules, landmark look-up and the polygon test.
#include "planning/topo_graph.h"

namespace qlm {
namespace algorithm {

// Tests points against polygons, copies the topology graph and looks landmarks up by area and id.
// The path costs in baseMap and in each robot's currentMap point at curves stored in the graph's
// own paths map. A member-wise copy would leave them aimed at the source graph, so the copy
// constructor ends with rebindCurves, and assignment goes through that constructor.
bool pointInPolygon(const Point& p, const std::vector<Point>& polygon) {
  bool inside = false;
  const size_t n = polygon.size();
  for (size_t i = 0, j = n ? n - 1 : 0; i < n; j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    // The strict comparison on both ends skips horizontal edges, so b.y - a.y is not zero in the
    // division.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

TopoGraph::TopoGraph(const TopoGraph& other)
    : paths(other.paths),
      baseMap(other.baseMap),
      areaLandmarks(other.areaLandmarks),
      landmarks(other.landmarks),
      labelIds(other.labelIds),
      nameIds(other.nameIds),
      pathNames(other.pathNames),
      bins(other.bins),
      areaMaps(other.areaMaps),
      mapAreas(other.mapAreas),
      inblockPath(other.inblockPath),
      crossblockPath(other.crossblockPath),
      pathRegions(other.pathRegions),
      robots(other.robots),
      pathCache(other.pathCache),
      name(other.name) {
  rebindCurves();
}

TopoGraph& TopoGraph::operator=(const TopoGraph& other) {
  if (this != &other) {
    // The copy is complete before this graph changes, so a throw while copying leaves it as it
    // was.
    TopoGraph copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void TopoGraph::rebindCurves() {
  auto rebind = [this](std::map<PathKey, PathCost>& costs) {
    for (auto& [key, entry] : costs) {
      auto it = paths.find(key);
      // A cost whose key has no curve in paths gets null, not a stale pointer.
      entry.curve = it == paths.end() ? nullptr : &it->second;
    }
  };
  rebind(baseMap);
  for (auto& [robotName, robot] : robots) rebind(robot.currentMap);
}

bool TopoGraph::getLandmark(int32_t id, const std::string& area, Landmark& out) const {
  auto areaIt = areaLandmarks.find(area);
  if (areaIt == areaLandmarks.end()) return false;
  auto it = areaIt->second.find(id);
  if (it == areaIt->second.end()) return false;
  out = it->second;
  return true;
}

}  // namespace algorithm
}  // namespace qlm
