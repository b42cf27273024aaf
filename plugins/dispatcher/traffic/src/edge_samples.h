// The poses a robot takes along a stretch of one edge, sampled at the
// curve's points: the executor's collision step walks them, and the
// block-group chain looks for the mutex regions they reach.
#pragma once

#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/numeric.h"
#include "planning/topo_types.h"

// The samples of one stretch of an edge and their headings.
struct EdgeSamples {
  std::vector<qlm::algorithm::Pose> poses;
  double portion = 0.0;  // curve length between the first and the last sample
};

// The samples sampleEdge gives, read where the curve keeps them, one pose
// at a time.
class EdgeStretch {
 public:
  EdgeStretch(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction);
  size_t size() const { return count_; }
  double portion() const { return portion_; }
  // The position of sample `s` (0: the first of the stretch).
  const qlm::algorithm::Point& point(size_t s) const { return curve_.points[first_ + s]; }
  // Sample `s` with its heading, as sampleEdge gives it: backwards turned
  // by half a circle, a held heading that one.
  qlm::algorithm::Pose pose(size_t s) const {
    const size_t i = first_ + s;
    double heading = 0.0;
    if (fixed_) {
      heading = qlm::algorithm::deg2rad(curve_.holdDir);
    } else if (i < curve_.headings.size()) {
      heading = curve_.headings[i];
      if (curve_.backward) heading = qlm::algorithm::normalizeAngle(heading + qlm::algorithm::PI);
    }
    return {curve_.points[i].x, curve_.points[i].y, heading};
  }

 private:
  const qlm::algorithm::CubicBezier& curve_;
  size_t first_ = 0;
  size_t count_ = 0;
  double portion_ = 0.0;
  bool fixed_ = false;  // the robot holds one heading on the edge
};

// The poses on `curve` from `startFraction` to `endFraction` (fractions of
// the curve), with the heading the robot holds there (backwards: turned by
// half a circle; a held heading: that one).
EdgeSamples sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction);
// The same into `out`, whose buffer is kept.
void sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction,
                EdgeSamples& out);
