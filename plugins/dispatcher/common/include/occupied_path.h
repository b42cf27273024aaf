// A robot's occupied path: the pieces of road it has reserved and the poses
// along them, sampled from the road network's curves. The block-group and
// collision steps test footprints against it; the dispatcher status reports
// its segments.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "planning/numeric.h"

namespace motion_plan {
class BaseRobotShapeModel;
}
namespace qlm {
namespace algorithm {
class CubicBezier;
}
}  // namespace qlm

// One reserved piece of one path of the road network.
struct OccupiedSegment {
  int32_t fromId = -1;         // path start point (-1 in the closing entry)
  int32_t toId = -1;           // path end point (-1 in the closing entry)
  double startFraction = 0.0;  // where the piece begins, as a fraction of the path's length
  double endFraction = 0.0;    // where it ends
  bool flag = false;           // false in every segment the dispatcher builds
  double angle = 999.0;        // 999.0: no angle
};

// The box around the sampled positions of an occupied path, with the number
// of positions it was worked out for (0: none).
struct OccupiedBounds {
  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;
  size_t points = 0;

  // Widens the box to take (x, y); the first point makes the box.
  void add(double x, double y) {
    if (points == 0) {
      minX = maxX = x;
      minY = maxY = y;
    } else {
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    ++points;
  }
};

// The box around a run of consecutive positions of a sampled list, and
// whether one of them has a coordinate that is no number (no comparison
// rules such a position out, so its run is never passed over whole).
struct OccupiedChunk {
  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;
  bool nan = false;
};

// Positions per run of OccupiedPath::SampledRange::chunks.
constexpr size_t kOccupiedChunkPoints = 32;

struct OccupiedPath {
  // Sampled positions: one list per reserved segment that has a curve, then
  // one holding the robot's own position.
  std::vector<std::vector<qlm::algorithm::Point>> pointLists;
  // The headings (radians) that go with pointLists, list by list.
  std::vector<std::vector<double>> headingLists;
  // What each list of pointLists was sampled from: the curve (held, so that
  // its address names it while the list is kept) and the first and last
  // sample taken; no curve for the robot's own position. A rebuild keeps a
  // list whose source is the same, as it would copy the same samples.
  struct SampledRange {
    std::shared_ptr<const qlm::algorithm::CubicBezier> curve;
    size_t first = 0;
    size_t last = 0;
    OccupiedBounds box;  // of the list alone
    // The list's positions run by run, kOccupiedChunkPoints each (the last
    // run may hold fewer), worked out when the list was filled for a list
    // of `chunked` positions; none for the robot's own position.
    std::vector<OccupiedChunk> chunks;
    size_t chunked = 0;
  };
  std::vector<SampledRange> listSources;
  // The reserved segments, then the closing entry {-1, -1, 0.0, 1.0}.
  std::vector<OccupiedSegment> segments;
  std::string areaName;  // the robot's area when the path was computed
  // The robot's footprint when the path was computed (shared with the robot).
  std::shared_ptr<const motion_plan::BaseRobotShapeModel> shape;
  // The box around pointLists, kept with them by the occupation step so that
  // the collision step need not walk every path of the fleet to find the
  // ones within reach (see occupiedBounds).
  OccupiedBounds bounds;
};

// Widens `box` to take every position `part` was worked out for, where
// `part` followed the positions of `box`: the box adding them one by one
// would give, as long as `part` does not begin with a NaN coordinate (then
// its box stays NaN while adding its positions to another box would skip
// them; see hasNaN). Ties keep the earlier value, as add does.
inline void mergeOccupiedBounds(OccupiedBounds& box, const OccupiedBounds& part) {
  if (part.points == 0) return;
  if (box.points == 0) {
    box = part;
    return;
  }
  box.minX = std::min(box.minX, part.minX);
  box.maxX = std::max(box.maxX, part.maxX);
  box.minY = std::min(box.minY, part.minY);
  box.maxY = std::max(box.maxY, part.maxY);
  box.points += part.points;
}

inline bool hasNaN(const OccupiedBounds& box) {
  return box.points > 0 && (box.minX != box.minX || box.maxX != box.maxX || box.minY != box.minY ||
                            box.maxY != box.maxY);
}

// Fills `chunks` with the runs of `points` (see SampledRange::chunks).
inline void chunkPositions(const std::vector<qlm::algorithm::Point>& points, std::vector<OccupiedChunk>& chunks) {
  chunks.clear();
  for (size_t begin = 0; begin < points.size(); begin += kOccupiedChunkPoints) {
    const size_t end = std::min(points.size(), begin + kOccupiedChunkPoints);
    OccupiedChunk chunk;
    chunk.minX = chunk.maxX = points[begin].x;
    chunk.minY = chunk.maxY = points[begin].y;
    for (size_t i = begin; i < end; ++i) {
      const double x = points[i].x;
      const double y = points[i].y;
      if (x != x || y != y) chunk.nan = true;
      if (x < chunk.minX) chunk.minX = x;
      if (x > chunk.maxX) chunk.maxX = x;
      if (y < chunk.minY) chunk.minY = y;
      if (y > chunk.maxY) chunk.maxY = y;
    }
    chunks.push_back(chunk);
  }
}

// The box around every position of `path`.
inline OccupiedBounds computeOccupiedBounds(const OccupiedPath& path) {
  OccupiedBounds box;
  for (const auto& list : path.pointLists) {
    for (const auto& p : list) box.add(p.x, p.y);
  }
  return box;
}

// The path's kept box when it still counts as many positions as the path
// holds, else the box worked out afresh (a path filled by other means).
inline OccupiedBounds occupiedBounds(const OccupiedPath& path) {
  size_t points = 0;
  for (const auto& list : path.pointLists) points += list.size();
  if (points == path.bounds.points) return path.bounds;
  return computeOccupiedBounds(path);
}
