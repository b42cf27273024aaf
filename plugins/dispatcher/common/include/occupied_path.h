// A robot's occupied path: the pieces of road it has reserved and the poses
// along them, sampled from the road network's curves. The block-group and
// collision steps test footprints against it; the dispatcher status reports
// its segments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "planning/numeric.h"

namespace motion_plan {
class BaseRobotShapeModel;
}

// One reserved piece of one path of the road network.
struct OccupiedSegment {
  int32_t fromId = -1;         // path start point (-1 in the closing entry)
  int32_t toId = -1;           // path end point (-1 in the closing entry)
  double startFraction = 0.0;  // where the piece begins, as a fraction of the path's length
  double endFraction = 0.0;    // where it ends
  bool flag = false;           // false in every segment the dispatcher builds
  double angle = 999.0;        // 999.0: no angle
};

struct OccupiedPath {
  // Sampled positions: one list per reserved segment that has a curve, then
  // one holding the robot's own position.
  std::vector<std::vector<qlm::algorithm::Point>> pointLists;
  // The headings (radians) that go with pointLists, list by list.
  std::vector<std::vector<double>> headingLists;
  // The reserved segments, then the closing entry {-1, -1, 0.0, 1.0}.
  std::vector<OccupiedSegment> segments;
  std::string areaName;  // the robot's area when the path was computed
  // The robot's footprint when the path was computed (shared with the robot).
  std::shared_ptr<const motion_plan::BaseRobotShapeModel> shape;
};
