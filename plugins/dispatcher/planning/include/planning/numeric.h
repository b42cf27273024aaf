// Small numeric helpers shared by the curve geometry, the topology search and
// the simulated robots: the 2-D point, angle conversions and normalisation,
// polar vectors, wall-clock seconds and lenient text-to-number conversions.
#pragma once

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

// Euclidean distance between two points.
double distance(const Point& a, const Point& b);

// Wall-clock time in whole seconds since 1970-01-01 UTC.
int64_t currentTimeSec();

double deg2rad(double deg);
double rad2deg(double rad);

// The angle brought into [-pi, pi); pi itself becomes -pi.
double normalizeAngle(double angle);

// (length cos angle, length sin angle).
Point polarVector(double length, double angle);

// Leading number of a text, 0 when the text does not start with one (like the
// C library's conversions; an int out of range is clamped instead of being
// undefined).
double stringToDouble(std::string text);
int stringToInt(std::string text);

}  // namespace algorithm
}  // namespace qlm
