// Numeric helpers of the planning library.
#include "planning/numeric.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace qlm {
namespace algorithm {

// Stateless helpers for clock time, angles, polar vectors and number parsing, where text without a
// leading number gives 0 instead of an error.
int64_t currentTimeSec() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

double deg2rad(double deg) { return deg * PI / 180.0; }

double rad2deg(double rad) { return rad * 180.0 / PI; }

namespace detail {
double wrapAngle(double angle) {
  // The floor brings negative angles into the first turn too; the upper half then moves down, so
  // 1.5 PI becomes -0.5 PI and PI itself becomes -PI.
  double r = angle - 2.0 * PI * std::floor(angle / (2.0 * PI));
  if (r >= PI) r -= 2.0 * PI;
  if (r < -PI) r += 2.0 * PI;
  return r;
}
}  // namespace detail

Point polarVector(double length, double angle) { return Point{length * std::cos(angle), length * std::sin(angle)}; }

double stringToDouble(std::string text) { return std::strtod(text.c_str(), nullptr); }

int stringToInt(std::string text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace algorithm
}  // namespace qlm
