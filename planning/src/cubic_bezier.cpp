// Sampling, cutting, curvature and look-ups of one edge's curve.
#include "planning/cubic_bezier.h"

#include <algorithm>
#include <cmath>

#include "utils/logger/logger.h"

namespace qlm {
namespace algorithm {

namespace {

// Sample count from a length estimate: the integer part, cut to at most
// maxSamples, then raised to at least 3. A non-finite estimate (a curve with
// non-finite coordinates) gives the upper bound for +inf and 3 otherwise.
int boundedCount(double estimate, int maxSamples) {
  double v = estimate;
  if (std::isnan(v)) v = 0.0;
  if (v > static_cast<double>(maxSamples)) v = static_cast<double>(maxSamples);
  const int m = v > 0.0 ? static_cast<int>(v) : 0;
  return std::max(m, 3);
}

double headingOf(const Point& from, const Point& to) { return std::atan2(to.y - from.y, to.x - from.x); }

Point lerp(const Point& a, const Point& b, double t) {
  return Point{(1.0 - t) * a.x + t * b.x, (1.0 - t) * a.y + t * b.y};
}

double quinticValue(double p0, double p1, double p2, double p3, double p4, double p5, double t) {
  const double u = 1.0 - t;
  return u * u * u * u * u * p0 + 5.0 * t * u * u * u * u * p1 + 10.0 * t * t * u * u * u * p2 +
         10.0 * t * t * t * u * u * p3 + 5.0 * t * t * t * t * u * p4 + t * t * t * t * t * p5;
}

// Length of the polyline start, at(i / n) for i = 1 .. n-1, end, summed in
// that order without storing the points.
template <typename At>
double roughLength(const Point& start, const Point& end, int n, At at) {
  double sum = 0.0;
  Point previous = start;
  for (int i = 1; i < n; ++i) {
    const Point p = at(static_cast<double>(i) / n);
    sum += distance(previous, p);
    previous = p;
  }
  return sum + distance(previous, end);
}

}  // namespace

// Centre, radius, start angle and signed sweep of an arc; `collinear` when
// its three points lie on a line.
struct CubicBezier::ArcGeometry {
  bool collinear = false;
  Point centre;
  double radius = 0.0;
  double startAngle = 0.0;
  double endAngle = 0.0;
  double sweep = 0.0;
};

CubicBezier::ArcGeometry CubicBezier::arcGeometry() const {
  ArcGeometry g;
  const double x0 = start.x, y0 = start.y, xa = arcPoint.x, ya = arcPoint.y, x1 = end.x, y1 = end.y;
  const double det = (x0 - x1) * (y0 - ya) - (y0 - y1) * (x0 - xa);
  const double da = ((y0 * y0 - ya * ya) + (x0 * x0 - xa * xa)) / 2.0;
  const double d1 = ((y0 * y0 - y1 * y1) + (x0 * x0 - x1 * x1)) / 2.0;
  if (std::fabs(det) < 1e-6) {
    g.collinear = true;
    return g;
  }
  g.centre = Point{(d1 * (y0 - ya) - da * (y0 - y1)) / det, (da * (x0 - x1) - d1 * (x0 - xa)) / det};
  g.radius = distance(start, g.centre);
  g.startAngle = headingOf(g.centre, start);
  double aA = headingOf(g.centre, arcPoint);
  g.endAngle = headingOf(g.centre, end);
  const double a0 = g.startAngle;
  const double a1 = g.endAngle;
  if (aA < a0) aA += 2.0 * PI;
  const double a1ccw = a1 < a0 ? a1 + 2.0 * PI : a1;
  double last;
  if (a1ccw > aA && aA > a0) {
    last = a1ccw;  // counter-clockwise
  } else {
    last = a1 > a0 ? a1 - 2.0 * PI : a1;  // clockwise
  }
  g.sweep = last - a0;
  return g;
}

int CubicBezier::bezierIntervals(int maxSamples) const {
  const double rough = roughLength(start, end, maxSamples, [this](double t) { return bezierAt(t); });
  return boundedCount(rough / 25.0 * density, maxSamples);
}

int CubicBezier::degenerateIntervals(int maxSamples) const {
  const double rough = roughLength(start, end, maxSamples, [this](double t) { return degenerateAt(t); });
  return boundedCount(rough / 25.0 * density, maxSamples);
}

int CubicBezier::straightIntervals(int maxSamples) const {
  return boundedCount(distance(start, end) / 10.0 * density, maxSamples);
}

int CubicBezier::arcIntervals(const ArcGeometry& g, int maxSamples) const {
  return boundedCount(std::fabs(g.sweep * g.radius) / 10.0 * density, maxSamples);
}

size_t CubicBezier::sampleCount(int maxSamples) const {
  // cal() makes the start, interval - 1 inner samples and the end.
  auto samples = [](int intervals) { return static_cast<size_t>(std::max(intervals - 1, 0)) + 2; };
  switch (type) {
    case TYPE_BEZIER:
      return samples(bezierIntervals(maxSamples));
    case TYPE_DEGENERATE:
      return samples(degenerateIntervals(maxSamples));
    case TYPE_STRAIGHT:
      return samples(straightIntervals(maxSamples));
    case TYPE_ARC: {
      const ArcGeometry g = arcGeometry();
      return samples(g.collinear ? maxSamples : arcIntervals(g, maxSamples));
    }
    default:
      return 1;
  }
}

Point CubicBezier::bezierAt(double t) const {
  const double u = 1.0 - t;
  const double a = u * u * u, b = 3.0 * t * u * u, c = 3.0 * t * t * u, d = t * t * t;
  return Point{a * start.x + b * control1.x + c * control2.x + d * end.x,
               a * start.y + b * control1.y + c * control2.y + d * end.y};
}

Point CubicBezier::degenerateAt(double t) const {
  return Point{quinticValue(start.x, control1.x, control1.x, control2.x, control2.x, end.x, t),
               quinticValue(start.y, control1.y, control1.y, control2.y, control2.y, end.y, t)};
}

void CubicBezier::sampleBezier(int maxSamples) {
  const int m = bezierIntervals(maxSamples);
  points.reserve(static_cast<size_t>(m) + 1);
  for (int i = 1; i < m; ++i) points.push_back(bezierAt(static_cast<double>(i) / m));
  points.push_back(end);
  calCurvature();
}

void CubicBezier::sampleDegenerate(int maxSamples) {
  const int m = degenerateIntervals(maxSamples);
  points.reserve(static_cast<size_t>(m) + 1);
  for (int i = 1; i < m; ++i) points.push_back(degenerateAt(static_cast<double>(i) / m));
  points.push_back(end);
  calCurvature();
}

void CubicBezier::sampleStraight(int maxSamples) {
  maxCurvature = minCurvature = 0.0;
  const int m = straightIntervals(maxSamples);
  points.reserve(static_cast<size_t>(m) + 1);
  for (int i = 1; i < m; ++i) points.push_back(lerp(start, end, static_cast<double>(i) / m));
  points.push_back(end);
  control1 = end;
  control2 = start;
}

void CubicBezier::sampleArc(int maxSamples) {
  const ArcGeometry g = arcGeometry();
  if (g.collinear) {
    // The three points are collinear: a straight line with the full count.
    maxCurvature = minCurvature = 0.0;
    control1 = control2 = arcPoint;
    points.reserve(static_cast<size_t>(std::max(maxSamples, 1)) + 1);
    for (int i = 1; i < maxSamples; ++i) points.push_back(lerp(start, end, static_cast<double>(i) / maxSamples));
    points.push_back(end);
    return;
  }
  const double r = g.radius;
  maxCurvature = minCurvature = 1.0 / r;
  const double sign = g.sweep > 0.0 ? 1.0 : (g.sweep < 0.0 ? -1.0 : 0.0);
  const Point h1 = polarVector(r, g.startAngle + sign * PI / 2.0);
  const Point h2 = polarVector(r, g.endAngle - sign * PI / 2.0);
  control1 = Point{start.x + h1.x, start.y + h1.y};
  control2 = Point{end.x + h2.x, end.y + h2.y};

  const int m = arcIntervals(g, maxSamples);
  points.reserve(static_cast<size_t>(m) + 1);
  for (int i = 1; i < m; ++i) {
    const Point v = polarVector(r, g.startAngle + static_cast<double>(i) / m * g.sweep);
    points.push_back(Point{g.centre.x + v.x, g.centre.y + v.y});
  }
  points.push_back(end);
}

void CubicBezier::cal(int maxSamples) {
  computed = true;
  points.clear();
  points.push_back(start);
  switch (type) {
    case TYPE_BEZIER:
      sampleBezier(maxSamples);
      break;
    case TYPE_DEGENERATE:
      sampleDegenerate(maxSamples);
      break;
    case TYPE_STRAIGHT:
      sampleStraight(maxSamples);
      break;
    case TYPE_ARC:
      sampleArc(maxSamples);
      break;
    default:
      // Only the start sample: the lists below stay one entry long each.
      maxCurvature = minCurvature = 0.0;
      QLM_LOG(warning, "curve", "unknown curve type", name, type);
      break;
  }
  pathPoints = points;

  // Every list is as long as `points`: reserved once, no slack.
  lengths.clear();
  lengths.reserve(points.size());
  lengths.push_back(0.0);
  for (size_t i = 1; i < points.size(); ++i) lengths.push_back(lengths.back() + distance(points[i - 1], points[i]));
  pathLengths = lengths;

  headings.clear();
  headings.reserve(points.size());
  for (size_t i = 0; i + 1 < points.size(); ++i) headings.push_back(headingOf(points[i], points[i + 1]));
  // The last sample repeats the heading before it; a lone sample has none to
  // repeat and gets 0.
  headings.push_back(headings.empty() ? 0.0 : headings.back());
  pathHeadings = headings;

  cutPathbyPercentage();
}

void CubicBezier::cutPathbyPercentage() {
  if (lengths.empty()) {
    QLM_LOG_TEXT(debug, "path is empty!!!");
    return;
  }
  const double total = lengths.back();
  if (!(percentage < 1.0) || !(total > 1e-6)) return;
  const double cut = std::max(percentage, 0.0);
  size_t k = 0;
  while (k < lengths.size() && !(lengths[k] / total > cut)) ++k;
  if (k >= lengths.size()) return;
  points.resize(std::min(k, points.size()));
  lengths.resize(k);
  pathPoints = points;
  pathLengths = lengths;
}

void CubicBezier::calCurvature() {
  if (points.size() < 3) {
    maxCurvature = minCurvature = 0.0;
    return;
  }
  for (size_t i = 2; i < points.size(); ++i) {
    const double h1 = headingOf(points[i - 2], points[i - 1]);
    const double h2 = headingOf(points[i - 1], points[i]);
    const double k =
        std::fabs(normalizeAngle(h2 - h1)) / std::max(1e-5, distance(points[i - 2], points[i - 1]));
    if (i == 2) {
      maxCurvature = minCurvature = k;
    } else {
      maxCurvature = std::max(maxCurvature, k);
      minCurvature = std::min(minCurvature, k);
    }
  }
}

void CubicBezier::bezierPoints(double p0, double p1, double p2, double p3, double p4, double p5, int n,
                               std::vector<double>& out) const {
  out.clear();
  if (n < 2) return;
  for (int i = 1; i < n; ++i) out.push_back(quinticValue(p0, p1, p2, p3, p4, p5, static_cast<double>(i) / n));
}

int CubicBezier::getIndexByPercentage(double fraction) const {
  if (fraction < 0.0) return 0;
  if (fraction > 1.0) return points.empty() ? 0 : static_cast<int>(points.size()) - 1;
  if (lengths.empty()) return 0;
  // The last sample whose length is not beyond the limit, or the first.
  // The lengths are running sums of distances, so they never fall: from
  // the first NaN on every one is NaN, and then the last one and the limit
  // are too. No length is beyond a NaN limit (the search compares with
  // `<`, which is false for it): the last sample.
  const double limit = fraction * lengths.back();
  const auto beyond = std::upper_bound(lengths.begin(), lengths.end(), limit);
  return beyond == lengths.begin() ? 0 : static_cast<int>(beyond - lengths.begin()) - 1;
}

Point CubicBezier::getPointByPercentage(double fraction) const {
  const double p = std::min(std::max(fraction, 0.0), 1.0);
  const int i = getIndexByPercentage(p);
  if (i < 0 || static_cast<size_t>(i) >= points.size()) return start;
  return points[static_cast<size_t>(i)];
}

namespace {
int nearestIn(const std::vector<Point>& pts, const Point& p) {
  double best = 999999.0;
  int index = -1;
  for (size_t i = 0; i < pts.size(); ++i) {
    const double d = distance(pts[i], p);
    if (d < best) {
      best = d;
      index = static_cast<int>(i);
    }
  }
  return index;
}
}  // namespace

int CubicBezier::getNearestIndex(const Point& p) const { return nearestIn(points, p); }

int CubicBezier::getNearestPathIndex(const Point& p) const { return nearestIn(pathPoints, p); }

double CubicBezier::getLengthByPoint(const Point& p) const {
  const int i = getNearestIndex(p);
  if (i < 0 || static_cast<size_t>(i) >= lengths.size()) return 0.0;
  return lengths[static_cast<size_t>(i)];
}

double CubicBezier::getTotalLength() const { return lengths.empty() ? 0.0 : lengths.back(); }

}  // namespace algorithm
}  // namespace qlm
