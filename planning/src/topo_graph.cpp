// The group topology's landmark look-up and the polygon test.
#include "planning/topo_graph.h"

namespace qlm {
namespace algorithm {

// Tests a point by counting polygon edges crossed towards larger x, and copies landmarks from
// per-area tables, leaving the output untouched when area or id is unknown.
bool pointInPolygon(const Point& p, const std::vector<Point>& polygon) {
  bool inside = false;
  const size_t n = polygon.size();
  for (size_t i = 0, j = n ? n - 1 : 0; i < n; j = i++) {
    const Point& a = polygon[i];
    const Point& b = polygon[j];
    // The first test excludes horizontal edges, so the divisor is never zero.
    if ((a.y > p.y) != (b.y > p.y) && p.x < (b.x - a.x) * (p.y - a.y) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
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
