// Robot footprints (circle or polygon in the robot's frame: x forward,
// y left) and the overlap tests between footprints, points and regions.
//
// The robot builds its footprint from its model (Robot::setRectangleShape,
// Robot::setCircleShape). A footprint reacts only to obstacle points whose
// type its obstacleTypes list names (or ANY_OBSTACLE_TYPE). The models place
// a polygon with the pose's heading plus their angleOffset; the free overlap
// functions place it with the pose's heading alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "planning/numeric.h"
#include "planning/topo_types.h"

namespace motion_plan {

using Pose = qlm::algorithm::Pose;
using Point = qlm::algorithm::Point;

// An obstacle point: position, its id and its obstacle type.
struct ObstaclePoint {
  double x = 0.0;
  double y = 0.0;
  int32_t id = 0;
  int32_t type = 0;
};

// (min x, min y, max x, max y).
struct BoundingBox {
  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;
};

// Obstacle type that stands for every type.
constexpr int32_t ANY_OBSTACLE_TYPE = 101;

class BaseRobotShapeModel {
 public:
  static constexpr int32_t CIRCLE = 0;
  static constexpr int32_t POLYGON = 1;

  virtual ~BaseRobotShapeModel();
  // The first of `points` (of a matching type) that the footprint placed at
  // `pose` contains; its index in `index`.
  virtual bool firstCollidingPoint(const std::vector<ObstaclePoint>& points, const Pose& pose,
                                   size_t& index) const = 0;
  virtual bool containsPoint(const ObstaclePoint& point, const Pose& pose) const = 0;
  virtual void boundingBox(BoundingBox& box, const Pose& pose) const = 0;

  int32_t kind = CIRCLE;
  std::vector<int32_t> obstacleTypes;
  double angleOffset = 0.0;  // added to the pose's heading before the vertices are turned

 protected:
  BaseRobotShapeModel() = default;
  BaseRobotShapeModel(const BaseRobotShapeModel&) = default;
  BaseRobotShapeModel& operator=(const BaseRobotShapeModel&) = default;
};

class CircleRobot : public BaseRobotShapeModel {
 public:
  explicit CircleRobot(double radius);
  bool firstCollidingPoint(const std::vector<ObstaclePoint>& points, const Pose& pose,
                           size_t& index) const override;
  bool containsPoint(const ObstaclePoint& point, const Pose& pose) const override;
  void boundingBox(BoundingBox& box, const Pose& pose) const override;

  double radius = 0.0;
  double boundingRadius = 0.0;
};

class PolygonRobot : public BaseRobotShapeModel {
 public:
  // The polygon's vertices in the robot frame; boundingRadius is the
  // farthest vertex's distance from the origin (0 without vertices).
  PolygonRobot(std::vector<Point> vertices, double angleOffset);
  bool firstCollidingPoint(const std::vector<ObstaclePoint>& points, const Pose& pose,
                           size_t& index) const override;
  bool containsPoint(const ObstaclePoint& point, const Pose& pose) const override;
  void boundingBox(BoundingBox& box, const Pose& pose) const override;
  // The vertices turned by the pose's heading plus angleOffset and moved to
  // the pose.
  std::vector<Point> placed(const Pose& pose) const;

  double boundingRadius = 0.0;
  std::vector<Point> vertices;
};

// The bounding radius of a circle or polygon footprint; 0 for other kinds.
double boundingRadiusOf(const BaseRobotShapeModel& shape);

// `local` placed in `frame`: turned by the frame's heading and moved to it.
Pose transformPose(const Pose& local, const Pose& frame);
// Half of a separating-axis test: over the edge normals of A only (a full
// test asks both ways). False when either has fewer than 2 vertices.
bool polygonAxesOverlap(const std::vector<Point>& a, const std::vector<Point>& b);
// Separating-axis test over the polygon's edge normals only.
bool polygonCircleOverlap(const std::vector<Point>& polygon, const Point& centre, double radius);
// Even-odd rule by a ray towards +x; an empty polygon contains nothing. The
// road network's test, so that both names find the one function.
using qlm::algorithm::pointInPolygon;
// The footprint placed at `pose` against a region.
bool shapeOverlapsPolygon(const Pose& pose, const BaseRobotShapeModel& shape, const std::vector<Point>& polygon);
// A region's edge normals, as the overlap tests take them, and its extent
// along each: worked out once for many footprint tests against it.
struct PolygonAxes {
  std::vector<Point> axes;
  std::vector<std::pair<double, double>> spans;
  std::vector<double> lengths;  // of the normals
};
PolygonAxes polygonAxesOf(const std::vector<Point>& polygon);
// The same into `out`, whose buffers are kept for the next region.
void polygonAxesOf(const std::vector<Point>& polygon, PolygonAxes& out);
// The radius of a circle round the robot that holds its footprint however
// it is placed (widened against rounding); -1 for a kind the overlap tests
// do not know.
double enclosingRadiusOf(const BaseRobotShapeModel& shape);
// The same answer as shapeOverlapsPolygon(pose, shape, polygon), `axes`
// being the polygon's and `radius` enclosingRadiusOf(shape). Where the
// footprint's circle lies clear of the polygon along one of its edge
// normals (by more than rounding can move), that normal separates them in
// the full test too, so the answer is no without placing the footprint.
bool shapeOverlapsPolygon(const Pose& pose, const BaseRobotShapeModel& shape, double radius,
                          const std::vector<Point>& polygon, const PolygonAxes& axes);
// Whether every footprint of enclosing `radius` placed with its centre
// within `box` lies clear of the polygon along one of its edge normals, by
// more than the margin the test above keeps: then that test answers no for
// each of them, and a walk over poses within the box can leave the polygon
// out. False for a negative radius or a coordinate that is not finite.
bool boxClearOfPolygon(const BoundingBox& box, double radius, const PolygonAxes& axes);
// The box of the positions (Point or Pose). None, or one that is not a
// finite number, gives a box of NaN, which boxClearOfPolygon finds clear
// of nothing.
template <typename Position>
BoundingBox boxOfPositions(const std::vector<Position>& positions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (positions.empty()) return {nan, nan, nan, nan};
  BoundingBox box{positions.front().x, positions.front().y, positions.front().x, positions.front().y};
  for (const Position& p : positions) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return {nan, nan, nan, nan};
    box.minX = std::min(box.minX, p.x);
    box.maxX = std::max(box.maxX, p.x);
    box.minY = std::min(box.minY, p.y);
    box.maxY = std::max(box.maxY, p.y);
  }
  return box;
}
bool pointInShape(const Point& point, const Pose& pose, const BaseRobotShapeModel& shape);
bool shapesOverlap(const Pose& poseA, const BaseRobotShapeModel& shapeA, const Pose& poseB,
                   const BaseRobotShapeModel& shapeB);

// A footprint placed at a pose once, for many overlap tests at that pose
// (the collision walk tests one pose against many).
// A polygon keeps its edge normals and its own extent along each, worked
// out as the separating-axis test works them out, so that a test against
// it projects only the other shape.
struct PlacedShape {
  int32_t kind = -1;             // BaseRobotShapeModel::CIRCLE or POLYGON; -1: neither (overlaps nothing)
  std::vector<Point> vertices;   // a polygon's placed vertices
  std::vector<Point> axes;       // a polygon's edge normals, one per vertex
  std::vector<std::pair<double, double>> spans;  // its (min, max) along each of them
  Point centre;                  // a circle's centre
  double radius = 0.0;           // a circle's radius
  // A polygon placed by placeShapeLater: its normals and extents are not
  // worked out yet (placedShapesOverlap works them out for the test).
  bool axesLater = false;
};
PlacedShape placeShape(const BaseRobotShapeModel& shape, const Pose& pose);
// Whether some point lies closer than `limit` to `p`, by std::hypot of the
// differences. A point as far as `limit` along x or y alone is passed over
// without the hypot, which can be no smaller.
bool anyPointWithin(const std::vector<Point>& points, const Point& p, double limit);
// The same placement into `out`, whose vertex list keeps its storage.
void placeShape(const BaseRobotShapeModel& shape, const Pose& pose, PlacedShape& out);
// The same answer as shapesOverlap for the shapes and poses they were placed with.
bool placedShapesOverlap(const PlacedShape& a, const PlacedShape& b);
// The placement of placeShape without a polygon's normals and extents, for
// a footprint that most tests find clear along the other shape's normals:
// they are worked out when a test first needs them.
void placeShapeLater(const BaseRobotShapeModel& shape, const Pose& pose, PlacedShape& out);
// placedShapesOverlap(a, b), keeping b's normals and extents once worked out.
bool placedShapesOverlapKeeping(const PlacedShape& a, PlacedShape& b);
// The same answer; for two polygons found apart, `apart` is how far apart
// (in metres) along the normal that told them so: moved by less than that
// without turning, a stays clear of b. 0 otherwise.
bool placedShapesOverlapKeeping(const PlacedShape& a, PlacedShape& b, double& apart);

}  // namespace motion_plan
