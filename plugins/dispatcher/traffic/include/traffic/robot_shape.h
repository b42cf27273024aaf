// Robot footprints (circle or polygon in the robot's frame: x forward,
// y left) and the overlap tests between footprints, points and regions.
//
// The robot builds its footprint from its model (Robot::setRectangleShape,
// Robot::setCircleShape); the geometric operations are placeholders until
// the footprint tests are built: the tests answer "no overlap" and the
// bounding box is the pose's point.
#pragma once

#include <cstdint>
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

  double boundingRadius = 0.0;
  std::vector<Point> vertices;
};

// `local` placed in `frame`: turned by the frame's heading and moved to it.
Pose transformPose(const Pose& local, const Pose& frame);
// Half of a separating-axis test: over the edge normals of A only.
bool polygonAxesOverlap(const std::vector<Point>& a, const std::vector<Point>& b);
bool polygonCircleOverlap(const std::vector<Point>& polygon, const Point& centre, double radius);
bool pointInPolygon(const Point& point, const std::vector<Point>& polygon);
// The footprint placed at `pose` against a region.
bool shapeOverlapsPolygon(const Pose& pose, const BaseRobotShapeModel& shape, const std::vector<Point>& polygon);
bool pointInShape(const Point& point, const Pose& pose, const BaseRobotShapeModel& shape);
bool shapesOverlap(const Pose& poseA, const BaseRobotShapeModel& shapeA, const Pose& poseB,
                   const BaseRobotShapeModel& shapeB);

}  // namespace motion_plan
