// The poses a robot takes along a stretch of one edge, sampled at the
// curve's points: the executor's collision step walks them, and the
// block-group chain looks for the mutex regions they reach.
#pragma once

#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/topo_types.h"

// The samples of one stretch of an edge and their headings.
struct EdgeSamples {
  std::vector<qlm::algorithm::Pose> poses;
  double portion = 0.0;  // curve length between the first and the last sample
};

// The poses on `curve` from `startFraction` to `endFraction` (fractions of
// the curve), with the heading the robot holds there (backwards: turned by
// half a circle; a held heading: that one).
EdgeSamples sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction);
// The same into `out`, whose buffer is kept.
void sampleEdge(const qlm::algorithm::CubicBezier& curve, double startFraction, double endFraction,
                EdgeSamples& out);
