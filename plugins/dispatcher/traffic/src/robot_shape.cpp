// Robot footprints: the circle and polygon models and the overlap tests
// between footprints, obstacle points and polygonal regions. The tests run
// for every robot pair and obstacle list on every pass, so they work on the
// plain vertex lists: edge normals are not normalised and each call places
// a polygon once.
#include "traffic/robot_shape.h"

#include <algorithm>
#include <cmath>

namespace motion_plan {

namespace {

// Whether the footprint reacts to obstacles of `type`: some entry of its
// list stands for every type or names this one.
bool reactsTo(const BaseRobotShapeModel& shape, int32_t type) {
  return std::any_of(shape.obstacleTypes.begin(), shape.obstacleTypes.end(),
                     [type](int32_t entry) { return entry == ANY_OBSTACLE_TYPE || entry == type; });
}

bool withinRadius(double px, double py, const Pose& centre, double radius) {
  return std::hypot(px - centre.x, py - centre.y) <= radius;
}

// The robot-frame vertices turned by `heading` and moved to (x, y).
std::vector<Point> placeVertices(const std::vector<Point>& vertices, double x, double y, double heading) {
  const double c = std::cos(heading);
  const double s = std::sin(heading);
  std::vector<Point> placed;
  placed.reserve(vertices.size());
  for (const Point& v : vertices) placed.push_back({v.x * c - v.y * s + x, v.x * s + v.y * c + y});
  return placed;
}

// The footprint polygon placed at `pose` as the overlap tests place it:
// through transformPose, without the model's angle offset; appended to
// `placed`, or as a list of its own.
void placeAtPose(const PolygonRobot& polygon, const Pose& pose, std::vector<Point>& placed) {
  // As transformPose for each vertex, with the turn worked out once.
  const double c = std::cos(pose.theta);
  const double s = std::sin(pose.theta);
  placed.reserve(placed.size() + polygon.vertices.size());
  for (const Point& v : polygon.vertices) placed.push_back({v.x * c - v.y * s + pose.x, v.x * s + v.y * c + pose.y});
}

std::vector<Point> placeAtPose(const PolygonRobot& polygon, const Pose& pose) {
  std::vector<Point> placed;
  placeAtPose(polygon, pose, placed);
  return placed;
}

// Projection of every vertex on `axis`: (min, max).
std::pair<double, double> project(const std::vector<Point>& polygon, const Point& axis) {
  double lo = polygon.front().x * axis.x + polygon.front().y * axis.y;
  double hi = lo;
  for (const Point& p : polygon) {
    const double d = p.x * axis.x + p.y * axis.y;
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  return {lo, hi};
}

// The normal of the edge from vertex i to the next one.
Point edgeAxis(const std::vector<Point>& polygon, size_t i) {
  const Point& a = polygon[i];
  const Point& b = polygon[(i + 1) % polygon.size()];
  return {b.y - a.y, a.x - b.x};
}

bool polygonsOverlap(const std::vector<Point>& a, const std::vector<Point>& b) {
  return polygonAxesOverlap(a, b) && polygonAxesOverlap(b, a);
}

// The edge normals of a placed polygon and its extent along each.
void keepAxes(PlacedShape& shape) {
  shape.axesLater = false;
  const std::vector<Point>& polygon = shape.vertices;
  const size_t n = polygon.size() < 2 ? 0 : polygon.size();
  shape.axes.resize(n);
  shape.spans.resize(n);
  for (size_t i = 0; i < n; ++i) {
    shape.axes[i] = edgeAxis(polygon, i);
    shape.spans[i] = project(polygon, shape.axes[i]);
  }
}

// polygonAxesOverlap(a.vertices, b.vertices) with a's normals and extents
// as kept: the same sums, so the same answer. When one of those normals
// separates the two, `apart` is their gap along it in metres (a moved
// without turning comes no nearer b along it than it moves); else 0.
bool placedAxesOverlap(const PlacedShape& a, const PlacedShape& b, double& apart) {
  if (a.vertices.size() < 2 || b.vertices.size() < 2) return false;
  if (a.axesLater) return polygonAxesOverlap(a.vertices, b.vertices);
  for (size_t i = 0; i < a.axes.size(); ++i) {
    const auto& pa = a.spans[i];
    const auto pb = project(b.vertices, a.axes[i]);
    if (pb.first > pa.second || pa.first > pb.second) {
      const double gap = pb.first > pa.second ? pb.first - pa.second : pa.first - pb.second;
      const double length = std::hypot(a.axes[i].x, a.axes[i].y);
      apart = length > 0.0 ? gap / length : 0.0;
      if (!std::isfinite(apart)) apart = 0.0;
      return false;
    }
  }
  return true;
}

bool placedAxesOverlap(const PlacedShape& a, const PlacedShape& b) {
  double apart = 0.0;
  return placedAxesOverlap(a, b, apart);
}

// The polygon placed at `pose` into `out`, its vertex list overwritten in
// place; the same sums as placeAtPose.
void placeVerticesInto(const PolygonRobot& polygon, const Pose& pose, std::vector<Point>& out) {
  const double c = std::cos(pose.theta);
  const double s = std::sin(pose.theta);
  const size_t n = polygon.vertices.size();
  out.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const Point& v = polygon.vertices[i];
    out[i] = {v.x * c - v.y * s + pose.x, v.x * s + v.y * c + pose.y};
  }
}

// placeShape's placement; a polygon's normals and extents with `axes`.
void placeInto(const BaseRobotShapeModel& shape, const Pose& pose, PlacedShape& out, bool axes) {
  out.kind = -1;
  out.axesLater = false;
  out.axes.clear();
  out.spans.clear();
  out.centre = Point();
  out.radius = 0.0;
  if (const auto* polygon = dynamic_cast<const PolygonRobot*>(&shape)) {
    out.kind = BaseRobotShapeModel::POLYGON;
    placeVerticesInto(*polygon, pose, out.vertices);
    if (axes) {
      keepAxes(out);
    } else {
      out.axesLater = true;
    }
    return;
  }
  out.vertices.clear();
  if (const auto* circle = dynamic_cast<const CircleRobot*>(&shape)) {
    out.kind = BaseRobotShapeModel::CIRCLE;
    out.centre = {pose.x, pose.y};
    out.radius = circle->boundingRadius;
  }
}

}  // namespace

BaseRobotShapeModel::~BaseRobotShapeModel() = default;

double boundingRadiusOf(const BaseRobotShapeModel& shape) {
  if (const auto* circle = dynamic_cast<const CircleRobot*>(&shape)) return circle->boundingRadius;
  if (const auto* polygon = dynamic_cast<const PolygonRobot*>(&shape)) return polygon->boundingRadius;
  return 0.0;
}

// ---- CircleRobot ----

CircleRobot::CircleRobot(double r) : radius(r), boundingRadius(r) {
  kind = CIRCLE;
  obstacleTypes = {ANY_OBSTACLE_TYPE};
}

bool CircleRobot::firstCollidingPoint(const std::vector<ObstaclePoint>& points, const Pose& pose,
                                      size_t& index) const {
  for (size_t i = 0; i < points.size(); ++i) {
    if (containsPoint(points[i], pose)) {
      index = i;
      return true;
    }
  }
  index = points.size();
  return false;
}

bool CircleRobot::containsPoint(const ObstaclePoint& point, const Pose& pose) const {
  return reactsTo(*this, point.type) && withinRadius(point.x, point.y, pose, boundingRadius);
}

void CircleRobot::boundingBox(BoundingBox& box, const Pose& pose) const {
  box = {pose.x - boundingRadius, pose.y - boundingRadius, pose.x + boundingRadius, pose.y + boundingRadius};
}

// ---- PolygonRobot ----

PolygonRobot::PolygonRobot(std::vector<Point> polygon, double offset) : vertices(std::move(polygon)) {
  kind = POLYGON;
  obstacleTypes = {ANY_OBSTACLE_TYPE};
  angleOffset = offset;
  for (const Point& v : vertices) boundingRadius = std::max(boundingRadius, std::hypot(v.x, v.y));
}

std::vector<Point> PolygonRobot::placed(const Pose& pose) const {
  return placeVertices(vertices, pose.x, pose.y, pose.theta + angleOffset);
}

bool PolygonRobot::firstCollidingPoint(const std::vector<ObstaclePoint>& points, const Pose& pose,
                                       size_t& index) const {
  const std::vector<Point> polygon = placed(pose);
  for (size_t i = 0; i < points.size(); ++i) {
    if (reactsTo(*this, points[i].type) && pointInPolygon({points[i].x, points[i].y}, polygon)) {
      index = i;
      return true;
    }
  }
  index = points.size();
  return false;
}

bool PolygonRobot::containsPoint(const ObstaclePoint& point, const Pose& pose) const {
  if (vertices.empty() || !reactsTo(*this, point.type)) return false;
  return pointInPolygon({point.x, point.y}, placed(pose));
}

void PolygonRobot::boundingBox(BoundingBox& box, const Pose& pose) const {
  const std::vector<Point> polygon = placed(pose);
  if (polygon.empty()) {
    box = {pose.x, pose.y, pose.x, pose.y};
    return;
  }
  box = {polygon.front().x, polygon.front().y, polygon.front().x, polygon.front().y};
  for (const Point& p : polygon) {
    box.minX = std::min(box.minX, p.x);
    box.minY = std::min(box.minY, p.y);
    box.maxX = std::max(box.maxX, p.x);
    box.maxY = std::max(box.maxY, p.y);
  }
}

// ---- free functions ----

Pose transformPose(const Pose& local, const Pose& frame) {
  const double c = std::cos(frame.theta);
  const double s = std::sin(frame.theta);
  return {local.x * c - local.y * s + frame.x, local.x * s + local.y * c + frame.y,
          qlm::algorithm::normalizeAngle(local.theta + frame.theta)};
}

bool polygonAxesOverlap(const std::vector<Point>& a, const std::vector<Point>& b) {
  if (a.size() < 2 || b.size() < 2) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Point axis = edgeAxis(a, i);
    const auto pa = project(a, axis);
    const auto pb = project(b, axis);
    if (pb.first > pa.second || pa.first > pb.second) return false;
  }
  return true;
}

bool polygonCircleOverlap(const std::vector<Point>& polygon, const Point& centre, double radius) {
  if (polygon.size() < 2) return false;
  for (size_t i = 0; i < polygon.size(); ++i) {
    const Point axis = edgeAxis(polygon, i);
    const auto p = project(polygon, axis);
    const double c = centre.x * axis.x + centre.y * axis.y;
    const double r = std::hypot(axis.x, axis.y) * radius;
    if (c - r > p.second || p.first > c + r) return false;
  }
  return true;
}

bool shapeOverlapsPolygon(const Pose& pose, const BaseRobotShapeModel& shape, const std::vector<Point>& polygon) {
  if (const auto* footprint = dynamic_cast<const PolygonRobot*>(&shape)) {
    return polygonsOverlap(placeAtPose(*footprint, pose), polygon);
  }
  if (const auto* circle = dynamic_cast<const CircleRobot*>(&shape)) {
    return polygonCircleOverlap(polygon, {pose.x, pose.y}, circle->boundingRadius);
  }
  return false;
}

PolygonAxes polygonAxesOf(const std::vector<Point>& polygon) {
  PolygonAxes out;
  polygonAxesOf(polygon, out);
  return out;
}

void polygonAxesOf(const std::vector<Point>& polygon, PolygonAxes& out) {
  out.axes.clear();
  out.spans.clear();
  out.lengths.clear();
  if (polygon.size() < 2) return;
  for (size_t i = 0; i < polygon.size(); ++i) {
    out.axes.push_back(edgeAxis(polygon, i));
    out.spans.push_back(project(polygon, out.axes.back()));
    out.lengths.push_back(std::hypot(out.axes.back().x, out.axes.back().y));
  }
}

// The farthest vertex's distance from the robot (or the circle's radius).
// A vertex that is not a finite number gives -1: the full test is asked.
double enclosingRadiusOf(const BaseRobotShapeModel& shape) {
  if (const auto* footprint = dynamic_cast<const PolygonRobot*>(&shape)) {
    double farthest = 0.0;
    for (const Point& v : footprint->vertices) {
      if (!std::isfinite(v.x) || !std::isfinite(v.y)) return -1.0;
      farthest = std::max(farthest, v.x * v.x + v.y * v.y);
    }
    return std::sqrt(farthest) * (1.0 + 1e-9);
  }
  if (const auto* circle = dynamic_cast<const CircleRobot*>(&shape)) return circle->boundingRadius;
  return -1.0;
}

namespace {

// Whether the circle of `radius` round (x, y) lies clear of the polygon
// along one of its edge normals, with a margin far above the rounding of
// the projections the full tests compare. False for a NaN anywhere.
bool clearAlongSomeAxis(double x, double y, double radius, const PolygonAxes& axes) {
  const size_t count = std::min(axes.axes.size(), std::min(axes.spans.size(), axes.lengths.size()));
  for (size_t i = 0; i < count; ++i) {
    const Point& axis = axes.axes[i];
    const std::pair<double, double>& span = axes.spans[i];
    const double length = axes.lengths[i];
    const double centre = x * axis.x + y * axis.y;
    const double reach = length * radius;
    // The full tests add products of coordinates up to |x| + |y| + radius
    // with the axis: their rounding stays far below this.
    const double margin =
        1e-9 * (length * (std::fabs(x) + std::fabs(y) + radius + 1.0) + std::fabs(span.first) + std::fabs(span.second));
    if (centre - reach - margin > span.second || span.first > centre + reach + margin) return true;
  }
  return false;
}

}  // namespace

bool shapeOverlapsPolygon(const Pose& pose, const BaseRobotShapeModel& shape, double radius,
                          const std::vector<Point>& polygon, const PolygonAxes& axes) {
  // Fewer than two vertices overlap nothing in the full test either.
  if (polygon.size() < 2) return false;
  if (radius >= 0.0 && axes.axes.size() == polygon.size() && clearAlongSomeAxis(pose.x, pose.y, radius, axes)) {
    return false;
  }
  return shapeOverlapsPolygon(pose, shape, polygon);
}

bool boxClearOfPolygon(const BoundingBox& box, double radius, const PolygonAxes& axes) {
  if (!(radius >= 0.0) || !std::isfinite(box.minX) || !std::isfinite(box.minY) || !std::isfinite(box.maxX) ||
      !std::isfinite(box.maxY) || !std::isfinite(radius)) {
    return false;
  }
  // |x| + |y| of every point of the box is at most this.
  const double far = std::max(std::fabs(box.minX), std::fabs(box.maxX)) +
                     std::max(std::fabs(box.minY), std::fabs(box.maxY));
  const size_t count = std::min(axes.axes.size(), std::min(axes.spans.size(), axes.lengths.size()));
  for (size_t i = 0; i < count; ++i) {
    const Point& axis = axes.axes[i];
    const std::pair<double, double>& span = axes.spans[i];
    const double length = axes.lengths[i];
    // The box's extent along the axis, from its corners.
    const double low = std::min(box.minX * axis.x, box.maxX * axis.x) + std::min(box.minY * axis.y, box.maxY * axis.y);
    const double high = std::max(box.minX * axis.x, box.maxX * axis.x) + std::max(box.minY * axis.y, box.maxY * axis.y);
    const double reach = length * radius;
    // Twice clearAlongSomeAxis's margin at the box's farthest point: the
    // rounding of the corners' projections and of each pose's own stays
    // far below the half added.
    const double margin =
        2e-9 * (length * (far + radius + 1.0) + std::fabs(span.first) + std::fabs(span.second));
    if (low - reach - margin > span.second || span.first > high + reach + margin) return true;
  }
  return false;
}

bool pointInShape(const Point& point, const Pose& pose, const BaseRobotShapeModel& shape) {
  if (const auto* footprint = dynamic_cast<const PolygonRobot*>(&shape)) {
    return pointInPolygon(point, placeAtPose(*footprint, pose));
  }
  if (const auto* circle = dynamic_cast<const CircleRobot*>(&shape)) {
    return withinRadius(point.x, point.y, pose, circle->boundingRadius);
  }
  return false;
}

bool shapesOverlap(const Pose& poseA, const BaseRobotShapeModel& shapeA, const Pose& poseB,
                   const BaseRobotShapeModel& shapeB) {
  return placedShapesOverlap(placeShape(shapeA, poseA), placeShape(shapeB, poseB));
}

bool anyPointWithin(const std::vector<Point>& points, const Point& p, double limit) {
  for (const Point& q : points) {
    const double dx = q.x - p.x;
    const double dy = q.y - p.y;
    // hypot is at least the larger of |dx| and |dy| (rounding cannot take
    // it below a representable bound of its exact value).
    if (std::fabs(dx) >= limit || std::fabs(dy) >= limit) continue;
    if (std::hypot(dx, dy) < limit) return true;
  }
  return false;
}

PlacedShape placeShape(const BaseRobotShapeModel& shape, const Pose& pose) {
  PlacedShape out;
  placeShape(shape, pose, out);
  return out;
}

void placeShape(const BaseRobotShapeModel& shape, const Pose& pose, PlacedShape& out) {
  placeInto(shape, pose, out, true);
}

void placeShapeLater(const BaseRobotShapeModel& shape, const Pose& pose, PlacedShape& out) {
  placeInto(shape, pose, out, false);
}

bool placedShapesOverlapKeeping(const PlacedShape& a, PlacedShape& b) {
  double apart = 0.0;
  return placedShapesOverlapKeeping(a, b, apart);
}

bool placedShapesOverlapKeeping(const PlacedShape& a, PlacedShape& b, double& apart) {
  apart = 0.0;
  if (a.kind == BaseRobotShapeModel::POLYGON && b.kind == BaseRobotShapeModel::POLYGON) {
    if (!placedAxesOverlap(a, b, apart)) return false;
    if (b.axesLater) keepAxes(b);
    return placedAxesOverlap(b, a, apart);
  }
  return placedShapesOverlap(a, b);
}

bool placedShapesOverlap(const PlacedShape& a, const PlacedShape& b) {
  const bool polygonA = a.kind == BaseRobotShapeModel::POLYGON;
  const bool polygonB = b.kind == BaseRobotShapeModel::POLYGON;
  const bool circleA = a.kind == BaseRobotShapeModel::CIRCLE;
  const bool circleB = b.kind == BaseRobotShapeModel::CIRCLE;
  if (polygonA && polygonB) return placedAxesOverlap(a, b) && placedAxesOverlap(b, a);
  if (polygonA && circleB) return polygonCircleOverlap(a.vertices, b.centre, b.radius);
  if (circleA && polygonB) return polygonCircleOverlap(b.vertices, a.centre, a.radius);
  if (circleA && circleB) return a.radius + b.radius >= std::hypot(a.centre.x - b.centre.x, a.centre.y - b.centre.y);
  return false;
}

}  // namespace motion_plan
