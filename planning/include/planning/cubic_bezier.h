// The sampled geometry of one road-network edge.
//
// A CubicBezier turns an edge's shape (cubic Bezier, arc through three points,
// straight line or degenerate quintic Bezier) into a dense list of samples
// with headings and cumulative lengths, and answers look-ups on that list.
// The dispatcher samples every edge of the site when it reads the scene; the
// simulated robots sample the curve of each task and drive along it.
//
// Builders set `type`, `start`, `end`, the control or arc points,
// `density` = 1000.0 and `name`, then call cal(1000). A user that wants a
// shorter path sets `percentage` and calls cutPathbyPercentage().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "planning/numeric.h"

namespace qlm {
namespace algorithm {

class CubicBezier {
 public:
  // Kinds of curve (`type`).
  static constexpr int32_t TYPE_BEZIER = 0;      // cubic Bezier start, control1, control2, end
  static constexpr int32_t TYPE_ARC = 1;         // circular arc from start through arcPoint to end
  static constexpr int32_t TYPE_STRAIGHT = 2;    // straight line start to end
  static constexpr int32_t TYPE_DEGENERATE = 5;  // quintic Bezier start, c1, c1, c2, c2, end
  // Sample count the builders pass to cal().
  static constexpr int DEFAULT_MAX_SAMPLES = 1000;

  CubicBezier() = default;

  // Fills the sample lists with at most maxSamples intervals (and at least 3
  // for the known kinds). An unknown `type` gives the start sample only, with
  // one heading and one length so that every list stays as long as `points`.
  void cal(int maxSamples);
  // The number of samples cal(maxSamples) makes before any cut, worked out
  // without storing them: lets a map be refused before it is sampled.
  size_t sampleCount(int maxSamples) const;
  // Cuts `points` and `lengths` (and their path copies) at `percentage` of
  // the total length; the heading lists keep their length.
  void cutPathbyPercentage();
  // Largest and smallest curvature over consecutive sample triples.
  void calCurvature();
  // n-1 values of the quintic Bezier with control values p0..p5 at t = i/n.
  void bezierPoints(double p0, double p1, double p2, double p3, double p4, double p5, int n,
                    std::vector<double>& out) const;

  // The last sample whose running length is within `fraction` of the
  // whole (0 below 0, the last one above 1); a binary search of `lengths`,
  // which never fall.
  int getIndexByPercentage(double fraction) const;
  // `start` when the curve has no samples.
  Point getPointByPercentage(double fraction) const;
  // Index into `points` (or `pathPoints`) of the nearest sample, the first of
  // equally near ones; -1 when there is none.
  int getNearestIndex(const Point& p) const;
  int getNearestPathIndex(const Point& p) const;
  // Cumulative length at the nearest sample; 0 when there is none.
  double getLengthByPoint(const Point& p) const;
  // Last cumulative length; 0 for an uncomputed or empty curve.
  double getTotalLength() const;

  Point start;
  Point end;
  Point control1;
  Point control2;
  Point arcPoint;
  int32_t type = TYPE_BEZIER;
  bool backward = false;
  double length = -99.0;  // length stated by the map, not the sampled one
  int32_t startId = -1;
  int32_t endId = -1;
  std::vector<Point> points;
  std::vector<double> headings;
  std::vector<Point> pathPoints;
  std::vector<double> pathHeadings;
  std::vector<double> lengths;  // running sums of the distances between samples (cal)
  std::vector<double> pathLengths;
  double maxCurvature = 0.0;
  double minCurvature = 0.0;
  double holdDir = 999.0;  // degrees; 999.0 means no held heading
  bool computed = false;
  double percentage = 1.0;
  double density = 1.0;
  std::string name;
  std::string areaName;

 private:
  struct ArcGeometry;

  Point bezierAt(double t) const;
  Point degenerateAt(double t) const;
  ArcGeometry arcGeometry() const;
  // Interval counts of the sampling of each kind.
  int bezierIntervals(int maxSamples) const;
  int degenerateIntervals(int maxSamples) const;
  int straightIntervals(int maxSamples) const;
  int arcIntervals(const ArcGeometry& geometry, int maxSamples) const;
  void sampleBezier(int maxSamples);
  void sampleDegenerate(int maxSamples);
  void sampleStraight(int maxSamples);
  void sampleArc(int maxSamples);
};

}  // namespace algorithm
}  // namespace qlm
