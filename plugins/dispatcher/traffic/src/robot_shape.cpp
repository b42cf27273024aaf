// Robot footprints: the circle and polygon models as the robot builds them.
// The overlap and containment tests are placeholders until the footprint
// tests are built: they find no overlap.
#include "traffic/robot_shape.h"

#include <cmath>

namespace motion_plan {

BaseRobotShapeModel::~BaseRobotShapeModel() = default;

CircleRobot::CircleRobot(double r) : radius(r), boundingRadius(r) {
  kind = CIRCLE;
  obstacleTypes = {ANY_OBSTACLE_TYPE};
}

bool CircleRobot::firstCollidingPoint(const std::vector<ObstaclePoint>&, const Pose&, size_t&) const { return false; }

bool CircleRobot::containsPoint(const ObstaclePoint&, const Pose&) const { return false; }

void CircleRobot::boundingBox(BoundingBox& box, const Pose& pose) const { box = {pose.x, pose.y, pose.x, pose.y}; }

PolygonRobot::PolygonRobot(std::vector<Point> polygon, double offset) : vertices(std::move(polygon)) {
  kind = POLYGON;
  obstacleTypes = {ANY_OBSTACLE_TYPE};
  angleOffset = offset;
  for (const Point& v : vertices) boundingRadius = std::max(boundingRadius, std::hypot(v.x, v.y));
}

bool PolygonRobot::firstCollidingPoint(const std::vector<ObstaclePoint>&, const Pose&, size_t&) const {
  return false;
}

bool PolygonRobot::containsPoint(const ObstaclePoint&, const Pose&) const { return false; }

void PolygonRobot::boundingBox(BoundingBox& box, const Pose& pose) const { box = {pose.x, pose.y, pose.x, pose.y}; }

Pose transformPose(const Pose& local, const Pose&) { return local; }

bool polygonAxesOverlap(const std::vector<Point>&, const std::vector<Point>&) { return false; }

bool polygonCircleOverlap(const std::vector<Point>&, const Point&, double) { return false; }

bool pointInPolygon(const Point&, const std::vector<Point>&) { return false; }

bool shapeOverlapsPolygon(const Pose&, const BaseRobotShapeModel&, const std::vector<Point>&) { return false; }

bool pointInShape(const Point&, const Pose&, const BaseRobotShapeModel&) { return false; }

bool shapesOverlap(const Pose&, const BaseRobotShapeModel&, const Pose&, const BaseRobotShapeModel&) { return false; }

}  // namespace motion_plan
