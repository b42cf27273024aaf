// Straight-distance comparisons for the optimiser's hot loops. They give
// exactly the answer of comparing with dist(), but decide most cases from
// the squared distance without a square root.
#pragma once

#include <cmath>
#include <cstddef>

#include "mapf/point_graph.h"

namespace mapf::detail {

// Relative margin within which the squared comparison is not trusted and
// the exact distance decides.
inline constexpr double kSquareMargin = 1e-9;

// dist(graph, p, q) < radius, with dist's index check.
inline bool within(const PointGraph& graph, std::size_t p, std::size_t q, double radius) {
  if (p >= graph.size() || q >= graph.size()) dist(graph, p, q);  // throws "dist"
  const apoint& a = graph.points[p];
  const apoint& b = graph.points[q];
  if (a.key != b.key) return radius > kUnreachable;
  if (radius <= 0.0) return false;
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double d2 = dx * dx + dy * dy;
  const double r2 = radius * radius;
  if (d2 > r2 * (1.0 + kSquareMargin)) return false;
  if (d2 < r2 * (1.0 - kSquareMargin)) return true;
  return radius > std::sqrt(d2);
}

// dist(graph, p, q) > limit, with dist's index check.
inline bool beyond(const PointGraph& graph, std::size_t p, std::size_t q, double limit) {
  if (p >= graph.size() || q >= graph.size()) dist(graph, p, q);  // throws "dist"
  const apoint& a = graph.points[p];
  const apoint& b = graph.points[q];
  if (a.key != b.key) return kUnreachable > limit;
  if (limit < 0.0) return true;
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  const double d2 = dx * dx + dy * dy;
  const double l2 = limit * limit;
  if (d2 > l2 * (1.0 + kSquareMargin)) return true;
  if (d2 < l2 * (1.0 - kSquareMargin)) return false;
  return std::sqrt(d2) > limit;
}

}  // namespace mapf::detail
