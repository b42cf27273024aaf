// Small numeric helpers shared by the curve geometry, the topology search and
// the simulated robots: the 2-D point, angle conversions and normalisation,
// polar vectors, wall-clock seconds and lenient text-to-number conversions.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

namespace qlm {
namespace algorithm {

constexpr double PI = 3.141592653589793;

// A position in map metres.
struct Point {
  double x = 0.0;
  double y = 0.0;
};

inline bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(const Point& a, const Point& b) { return !(a == b); }

// Euclidean distance between two points (inline: the searches call it for
// every landmark they reach).
inline double distance(const Point& a, const Point& b) {
  const double dx = a.x - b.x;
  const double dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Wall-clock time in whole seconds since 1970-01-01 UTC.
int64_t currentTimeSec();

double deg2rad(double deg);
double rad2deg(double rad);

namespace detail {
// normalizeAngle for an angle outside [-pi, pi).
double wrapAngle(double angle);
}  // namespace detail

// The angle brought into [-pi, pi); pi itself becomes -pi.
inline double normalizeAngle(double angle) {
  return angle >= -PI && angle < PI ? angle : detail::wrapAngle(angle);
}

// (length cos angle, length sin angle).
Point polarVector(double length, double angle);

// Leading number of a text, 0 when the text does not start with one (like the
// C library's conversions; an int out of range is clamped instead of being
// undefined).
double stringToDouble(std::string text);
int stringToInt(std::string text);

}  // namespace algorithm
}  // namespace qlm
