// Footprints and their overlap tests: containment and the first colliding
// obstacle point, bounding boxes, and the overlap of footprints with
// regions and with each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "planning/numeric.h"
#include "traffic/robot_shape.h"

namespace dispatcher_test {
namespace {

using namespace motion_plan;
constexpr double kPi = qlm::algorithm::PI;

// Uniform draws from [lo, hi), the same sequence for the same seed on
// every machine.
struct Uniform {
  uint64_t seed;
  double operator()(double lo, double hi) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return lo + (hi - lo) * static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53);
  }
};

// A square of side `side` centred on the robot.
PolygonRobot square(double side, double angleOffset = 0.0) {
  const double h = side / 2;
  return PolygonRobot({{h, h}, {h, -h}, {-h, -h}, {-h, h}}, angleOffset);
}

std::vector<Point> squareRegion(double x0, double y0, double x1, double y1) {
  return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

TEST(RobotShapeTest, ContainmentAndFirstCollidingPoint) {
  const CircleRobot circle(1.0);
  PolygonRobot rectangle({{0.6, 0.25}, {0.6, -0.25}, {-0.4, -0.25}, {-0.4, 0.25}}, 0.0);
  PolygonRobot turnedByOffset({{0.6, 0.25}, {0.6, -0.25}, {-0.4, -0.25}, {-0.4, 0.25}}, kPi / 2);
  PolygonRobot onlyType7 = rectangle;
  onlyType7.obstacleTypes = {7};
  const PolygonRobot empty({}, 0.0);
  struct Case {
    const char* what;
    const BaseRobotShapeModel& shape;
    Pose pose;
    ObstaclePoint point;
    bool inside;
  };
  const Case cases[] = {
      {"circle: exactly on the edge", circle, {1, 1, 0}, {2, 1, 0, 3}, true},
      {"circle: just outside", circle, {1, 1, 0}, {2.0001, 1, 0, 3}, false},
      {"circle: heading plays no part", circle, {1, 1, 2}, {1, 1.9, 0, 3}, true},
      {"rectangle: ahead of the robot", rectangle, {0, 0, 0}, {0.5, 0, 0, 1}, true},
      {"rectangle: behind the tail", rectangle, {0, 0, 0}, {-0.5, 0, 0, 1}, false},
      {"rectangle turned by its pose", rectangle, {0, 0, kPi / 2}, {0, 0.5, 0, 1}, true},
      {"rectangle turned by its offset", turnedByOffset, {0, 0, 0}, {0, 0.5, 0, 1}, true},
      {"rectangle moved by its pose", rectangle, {10, 5, 0}, {10.5, 5.2, 0, 1}, true},
      {"type not in the list", onlyType7, {0, 0, 0}, {0.5, 0, 0, 1}, false},
      {"type in the list", onlyType7, {0, 0, 0}, {0.5, 0, 0, 7}, true},
      {"polygon without vertices", empty, {0, 0, 0}, {0, 0, 0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.shape.containsPoint(c.point, c.pose), c.inside);
    size_t index = 99;
    EXPECT_EQ(c.shape.firstCollidingPoint({c.point}, c.pose, index), c.inside);
    EXPECT_EQ(index, c.inside ? 0u : 1u);
  }

  // Only the third of three points is inside; then none is.
  const std::vector<ObstaclePoint> points = {{5, 5, 1, 0}, {0.5, 0, 2, 9}, {0.1, 0, 3, 7}};
  for (const BaseRobotShapeModel* shape : std::vector<const BaseRobotShapeModel*>{&onlyType7, &circle}) {
    size_t index = 99;
    const bool found = shape->firstCollidingPoint(points, {0, 0, 0}, index);
    EXPECT_TRUE(found);
    EXPECT_EQ(index, shape == &circle ? 1u : 2u) << "the circle takes every type";
  }
  size_t index = 99;
  EXPECT_FALSE(onlyType7.firstCollidingPoint({{5, 5, 1, 7}, {-5, 0, 2, 7}, {0, 9, 3, 7}}, {0, 0, 0}, index));
  EXPECT_EQ(index, 3u);
}

TEST(RobotShapeTest, BoundingBoxes) {
  struct Case {
    const char* what;
    std::function<void(BoundingBox&)> box;
    BoundingBox expected;
  };
  const Case cases[] = {
      {"square turned a quarter", [](BoundingBox& b) { square(1).boundingBox(b, {0, 0, kPi / 2}); }, {-0.5, -0.5, 0.5, 0.5}},
      {"rectangle turned by its offset",
       [](BoundingBox& b) {
         PolygonRobot({{0.6, 0.25}, {0.6, -0.25}, {-0.4, -0.25}, {-0.4, 0.25}}, kPi / 2).boundingBox(b, {1, 2, 0});
       },
       {0.75, 1.6, 1.25, 2.6}},
      {"one vertex", [](BoundingBox& b) { PolygonRobot({{1, 2}}, 0).boundingBox(b, {1, 1, 0}); }, {2, 3, 2, 3}},
      {"circle", [](BoundingBox& b) { CircleRobot(0.5).boundingBox(b, {3, 4, 1}); }, {2.5, 3.5, 3.5, 4.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoundingBox box;
    c.box(box);
    EXPECT_NEAR(box.minX, c.expected.minX, 1e-12);
    EXPECT_NEAR(box.minY, c.expected.minY, 1e-12);
    EXPECT_NEAR(box.maxX, c.expected.maxX, 1e-12);
    EXPECT_NEAR(box.maxY, c.expected.maxY, 1e-12);
  }
}

TEST(RobotShapeTest, OverlapsOfRegionsPointsAndFootprints) {
  const PolygonRobot unit = square(1);
  const PolygonRobot offsetRectangle({{2, 0.1}, {2, -0.1}, {0, -0.1}, {0, 0.1}}, kPi / 2);
  const CircleRobot one(1.0);
  const CircleRobot small(0.2);
  const auto region = squareRegion(2, -1, 4, 1);
  struct Case {
    const char* what;
    std::function<bool()> test;
    bool expected;
  };
  const Case cases[] = {
      {"axes: a one-vertex polygon", [] { return polygonAxesOverlap({{0, 0}}, squareRegion(-1, -1, 1, 1)); }, false},
      {"axes: touching squares", [] { return polygonAxesOverlap(squareRegion(0, 0, 1, 1), squareRegion(1, 0, 2, 1)); },
       true},
      {"axes: apart", [] { return polygonAxesOverlap(squareRegion(0, 0, 1, 1), squareRegion(1.01, 0, 2, 1)); }, false},
      // A's own axes find no gap where only B's edge normals would.
      {"axes: only A's normals",
       [] { return polygonAxesOverlap(squareRegion(0, 0, 1, 1), {{1.2, 0.9}, {0.9, 1.2}, {1.5, 1.5}}); }, true},
      {"axes both ways separate them",
       [] {
         return polygonAxesOverlap({{1.2, 0.9}, {0.9, 1.2}, {1.5, 1.5}}, squareRegion(0, 0, 1, 1));
       },
       false},
      {"circle against a region, touching", [&] { return polygonCircleOverlap(region, {1, 0}, 1.0); }, true},
      {"circle against a region, apart", [&] { return polygonCircleOverlap(region, {0.9, 0}, 1.0); }, false},
      {"circle against a one-vertex polygon", [] { return polygonCircleOverlap({{0, 0}}, {0, 0}, 5); }, false},
      {"point in polygon", [&] { return pointInPolygon({3, 0}, region); }, true},
      {"point in an empty polygon", [] { return pointInPolygon({0, 0}, {}); }, false},
      {"footprint square reaches the region", [&] { return shapeOverlapsPolygon({1.6, 0, 0}, unit, region); }, true},
      {"footprint square short of it", [&] { return shapeOverlapsPolygon({1.4, 0, 0}, unit, region); }, false},
      // Overlap tests place a polygon without the model's angle offset.
      {"offset ignored against a region", [&] { return shapeOverlapsPolygon({0.5, 0, 0}, offsetRectangle, region); },
       true},
      {"circle footprint against the region", [&] { return shapeOverlapsPolygon({1.0, 0, 0}, one, region); }, true},
      {"point in a placed square", [&] { return pointInShape({5.4, 5.4}, {5, 5, kPi / 4}, unit); }, false},
      {"point in a placed square, on its axis", [&] { return pointInShape({5.7, 5}, {5, 5, kPi / 4}, unit); }, true},
      {"point in a circle, on its edge", [&] { return pointInShape({1, 0}, {0, 0, 0}, one); }, true},
      {"circles 2.0 apart", [&] { return shapesOverlap({0, 0, 0}, one, {2.0, 0, 0}, one); }, true},
      {"circles 2.0001 apart", [&] { return shapesOverlap({0, 0, 0}, one, {2.0001, 0, 0}, one); }, false},
      {"squares", [&] { return shapesOverlap({0, 0, 0}, unit, {0.8, 0.8, kPi / 4}, unit); }, true},
      {"squares corner to edge, apart", [&] { return shapesOverlap({0, 0, 0}, unit, {0.9, 0.9, kPi / 4}, unit); },
       false},
      {"squares apart", [&] { return shapesOverlap({0, 0, 0}, unit, {1.3, 0, kPi / 4}, unit); }, false},
      {"square and circle", [&] { return shapesOverlap({0, 0, 0}, unit, {0.65, 0, 0}, small); }, true},
      {"circle and square", [&] { return shapesOverlap({0.75, 0, 0}, small, {0, 0, 0}, unit); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.test(), c.expected);
  }
}

TEST(RobotShapeTest, TransformPoseTurnsMovesAndWrapsTheHeading) {
  const Pose placed = transformPose({1, 0, kPi / 2}, {2, 3, kPi});
  EXPECT_NEAR(placed.x, 1.0, 1e-12);
  EXPECT_NEAR(placed.y, 3.0, 1e-12);
  EXPECT_NEAR(placed.theta, -kPi / 2, 1e-12);
  EXPECT_DOUBLE_EQ(boundingRadiusOf(square(1)), std::sqrt(0.5));
  EXPECT_DOUBLE_EQ(boundingRadiusOf(CircleRobot(0.4)), 0.4);
}

// The points near a point, against the plain scan kept here: std::hypot of
// every point's differences below the limit. Points on the limit along one
// axis, just inside and outside it on the diagonal, far off, not numbers.
TEST(RobotShapeTest, PointsWithinALimitAsThePlainScanFindsThem) {
  auto plain = [](const std::vector<Point>& points, const Point& p, double limit) {
    for (const Point& q : points) {
      if (std::hypot(q.x - p.x, q.y - p.y) < limit) return true;
    }
    return false;
  };
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const double d = 1.0 / std::sqrt(2.0);
  const struct {
    std::vector<Point> points;
    Point p;
    double limit;
  } cases[] = {
      {{}, {0, 0}, 1.0},
      {{{1.0, 0.0}}, {0, 0}, 1.0},
      {{{std::nextafter(1.0, 0.0), 0.0}}, {0, 0}, 1.0},
      {{{0.1, 0.2}, {-0.3, 1.0}}, {0.1, 0.2}, 1.0},
      {{{d, d}}, {0, 0}, 1.0},
      {{{std::nextafter(d, 0.0), std::nextafter(d, 0.0)}}, {0, 0}, 1.0},
      {{{100.3, 7.1}, {100.3 + 0.6, 7.1 + 0.8}}, {100.3, 7.1 + 1.0}, 1.0},
      {{{1e300, 1e300}}, {-1e300, -1e300}, inf},
      {{{nan, 0.0}, {0.5, 0.5}}, {0, 0}, 1.0},
      {{{nan, 0.0}}, {0, 0}, 1.0},
      {{{inf, nan}}, {0, 0}, inf},
      {{{0.0, 0.0}}, {0, 0}, nan},
      {{{0.0, 0.0}}, {0, 0}, 0.0},
      {{{0.0, 0.0}}, {0, 0}, -1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(anyPointWithin(c.points, c.p, c.limit), plain(c.points, c.p, c.limit))
        << c.p.x << " " << c.p.y << " " << c.limit;
  }
  // Points around the limit at every angle, on a site's coordinates.
  uint64_t state = 88172645463325252ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state % 1000000) / 1000000.0;
  };
  for (int round = 0; round < 20000; ++round) {
    const Point p{200.0 * next(), 200.0 * next()};
    const double limit = 0.2 + 2.0 * next();
    std::vector<Point> points;
    for (int k = 0; k < 3; ++k) {
      const double angle = 2.0 * kPi * next();
      const double r = limit * (0.999 + 0.002 * next());
      points.push_back({p.x + r * std::cos(angle), p.y + r * std::sin(angle)});
    }
    ASSERT_EQ(anyPointWithin(points, p, limit), plain(points, p, limit)) << round;
  }
}


// Footprints placed once and tested many times (the collision walk) keep
// their edge normals and extents. Against the plain separating-axis test
// kept here, on the placed vertex lists, the answers must be the same for
// generated footprints: rectangles, convex and dented polygons, ones with
// repeated or collinear vertices, fewer than two vertices, and circles, at
// poses from far apart to touching to on top of each other.
TEST(RobotShapeTest, PlacedFootprintsOverlapAsThePlainAxisTestSays) {
  auto project = [](const std::vector<Point>& polygon, const Point& axis) {
    double lo = polygon.front().x * axis.x + polygon.front().y * axis.y;
    double hi = lo;
    for (const Point& p : polygon) {
      const double d = p.x * axis.x + p.y * axis.y;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    return std::make_pair(lo, hi);
  };
  auto halfTest = [&](const std::vector<Point>& a, const std::vector<Point>& b) {
    if (a.size() < 2 || b.size() < 2) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const Point& p = a[i];
      const Point& q = a[(i + 1) % a.size()];
      const Point axis{q.y - p.y, p.x - q.x};
      const auto pa = project(a, axis);
      const auto pb = project(b, axis);
      if (pb.first > pa.second || pa.first > pb.second) return false;
    }
    return true;
  };
  auto plain = [&](const BaseRobotShapeModel& a, const Pose& pa, const BaseRobotShapeModel& b, const Pose& pb) {
    const auto* polyA = dynamic_cast<const PolygonRobot*>(&a);
    const auto* polyB = dynamic_cast<const PolygonRobot*>(&b);
    auto placed = [](const PolygonRobot& shape, const Pose& pose) {
      std::vector<Point> out;
      const double c = std::cos(pose.theta);
      const double s = std::sin(pose.theta);
      for (const Point& v : shape.vertices) out.push_back({v.x * c - v.y * s + pose.x, v.x * s + v.y * c + pose.y});
      return out;
    };
    if (polyA && polyB) {
      const auto va = placed(*polyA, pa);
      const auto vb = placed(*polyB, pb);
      return halfTest(va, vb) && halfTest(vb, va);
    }
    if (polyA) return polygonCircleOverlap(placed(*polyA, pa), {pb.x, pb.y}, boundingRadiusOf(b));
    if (polyB) return polygonCircleOverlap(placed(*polyB, pb), {pa.x, pa.y}, boundingRadiusOf(a));
    return boundingRadiusOf(a) + boundingRadiusOf(b) >= std::hypot(pa.x - pb.x, pa.y - pb.y);
  };

  std::vector<std::unique_ptr<BaseRobotShapeModel>> shapes;
  shapes.push_back(std::make_unique<PolygonRobot>(square(1)));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{0.6, 0.35}, {0.6, -0.35}, {-0.4, -0.35}, {-0.4, 0.35}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{0.5, 0.0}, {0.1, 0.1}, {0.0, 0.5}, {-0.5, 0.0}, {0.0, -0.5}, {0.1, -0.1}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{0.5, 0.5}, {0.5, 0.5}, {0.5, 0.0}, {0.5, -0.5}, {-0.5, -0.5}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(std::vector<Point>{{0.3, 0.2}, {0.3, 0.2}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(std::vector<Point>{{0.3, 0.2}}, 0.0));
  shapes.push_back(std::make_unique<CircleRobot>(0.45));
  shapes.push_back(std::make_unique<CircleRobot>(0.0));

  Uniform uniform{12345};
  int overlaps = 0;
  int apart = 0;
  int gaps = 0;  // polygons found apart by a gap
  for (int round = 0; round < 20000; ++round) {
    const auto& a = *shapes[static_cast<size_t>(round) % shapes.size()];
    const auto& b = *shapes[static_cast<size_t>(round / 7) % shapes.size()];
    const double spread = round % 3 == 0 ? 0.2 : (round % 3 == 1 ? 1.2 : 3.0);
    const Pose pa{uniform(-50, 50), uniform(-50, 50), uniform(-kPi, kPi)};
    const Pose pb{pa.x + uniform(-spread, spread), pa.y + uniform(-spread, spread),
                  round % 5 == 0 ? pa.theta : uniform(-kPi, kPi)};
    const bool expected = plain(a, pa, b, pb);
    const PlacedShape placedA = placeShape(a, pa);
    PlacedShape placedB;
    placeShape(*shapes[0], {1, 2, 3}, placedB);  // a reused placement is placed afresh
    placeShape(b, pb, placedB);
    ASSERT_EQ(placedShapesOverlap(placedA, placedB), expected) << "round " << round;
    ASSERT_EQ(placedShapesOverlap(placedB, placedA), expected) << "round " << round;
    ASSERT_EQ(shapesOverlap(pa, a, pb, b), expected) << "round " << round;
    // Placed without its normals: worked out by the test that needs them,
    // kept by the keeping test (asked twice, the second time with them).
    PlacedShape later;
    placeShape(*shapes[0], {1, 2, 3}, later);
    placeShapeLater(b, pb, later);
    ASSERT_EQ(placedShapesOverlap(placedA, later), expected) << "round " << round;
    ASSERT_EQ(placedShapesOverlap(later, placedA), expected) << "round " << round;
    ASSERT_EQ(placedShapesOverlapKeeping(placedA, later), expected) << "round " << round;
    ASSERT_EQ(placedShapesOverlapKeeping(placedA, later), expected) << "round " << round;
    ASSERT_EQ(placedShapesOverlap(later, placedA), expected) << "round " << round;
    (expected ? overlaps : apart) += 1;
    // How far apart the test finds two polygons: a moved less far than
    // that without turning (almost all of it, or some), in any direction,
    // stays clear of b.
    PlacedShape fresh;
    placeShapeLater(b, pb, fresh);
    double gap = -1.0;
    ASSERT_EQ(placedShapesOverlapKeeping(placedA, fresh, gap), expected) << "round " << round;
    if (expected) EXPECT_EQ(gap, 0.0) << "round " << round;
    if (gap > 0.0) {
      ++gaps;
      for (int k = 0; k < 6; ++k) {
        const double angle = uniform(-kPi, kPi);
        const double step = gap * (k < 3 ? 0.999999 : uniform(0, 1));
        const Pose moved{pa.x + step * std::cos(angle), pa.y + step * std::sin(angle), pa.theta};
        ASSERT_FALSE(plain(a, moved, b, pb)) << "round " << round << " gap " << gap << " step " << step;
      }
    }
  }
  EXPECT_GT(overlaps, 2000);
  EXPECT_GT(apart, 2000);
  EXPECT_GT(gaps, 2000);
}

// A region's kept normals answer every footprint test as the full test
// does: footprints of every kind (convex, concave, degenerate, circles)
// against convex and concave regions, a triangle, a sliver, a region of two
// points and one of one, at poses inside, touching, near and far, with far
// coordinates, and NaN.
// Footprints of every kind the region tests meet: convex, with a turned
// heading, concave, degenerate, with a NaN vertex, circles.
std::vector<std::unique_ptr<BaseRobotShapeModel>> testFootprints() {
  std::vector<std::unique_ptr<BaseRobotShapeModel>> shapes;
  shapes.push_back(std::make_unique<PolygonRobot>(square(1)));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{0.6, 0.35}, {0.6, -0.35}, {-0.4, -0.35}, {-0.4, 0.35}}, 0.3));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{0.5, 0.0}, {0.1, 0.1}, {0.0, 0.5}, {-0.5, 0.0}, {0.0, -0.5}, {0.1, -0.1}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(std::vector<Point>{{0.3, 0.2}, {0.3, 0.2}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(std::vector<Point>{{0.3, 0.2}}, 0.0));
  shapes.push_back(std::make_unique<PolygonRobot>(
      std::vector<Point>{{std::numeric_limits<double>::quiet_NaN(), 0.0}, {0.5, -0.5}, {-0.5, -0.5}}, 0.0));
  shapes.push_back(std::make_unique<CircleRobot>(0.45));
  shapes.push_back(std::make_unique<CircleRobot>(0.0));
  return shapes;
}

// Regions of every kind: convex, concave, thin, too few points, either
// winding.
std::vector<std::vector<Point>> testRegions() {
  return {
      squareRegion(-2, -1, 3, 2),
      {{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}},  // an L: concave
      {{0, 0}, {3, 1}, {0.5, 2.5}},
      {{-3, 0}, {3, 0.01}, {3, 0.02}, {-3, 0.01}},  // a sliver
      {{0, 0}, {2, 2}},
      {{1, 1}},
      {{0, 0}, {0, 3}, {3, 3}, {3, 0}},  // turning the other way
  };
}

// One round of a generated run: a footprint and a region taken in turn,
// the region moved far out every eleventh round (poses are drawn round
// (far, -far) to follow it), its normals, and how far from it poses are
// drawn (one of `spreads` in turn).
struct RegionCase {
  const BaseRobotShapeModel* shape;
  std::vector<Point> region;
  PolygonAxes axes;
  double far;
  double spread;
};

RegionCase regionCase(const std::vector<std::unique_ptr<BaseRobotShapeModel>>& shapes,
                      const std::vector<std::vector<Point>>& regions, int round, std::array<double, 3> spreads) {
  RegionCase c;
  c.shape = shapes[static_cast<size_t>(round) % shapes.size()].get();
  c.far = round % 11 == 0 ? 1e5 : 0.0;
  c.region = regions[static_cast<size_t>(round / 7) % regions.size()];
  for (Point& v : c.region) v = {v.x + c.far, v.y - c.far};
  c.axes = polygonAxesOf(c.region);
  c.spread = spreads[static_cast<size_t>(round) % 3];
  return c;
}

TEST(RobotShapeTest, RegionTestsWithKeptNormalsAnswerAsTheFullTest) {
  const auto shapes = testFootprints();
  const std::vector<std::vector<Point>> regions = testRegions();

  Uniform uniform{777};
  int overlaps = 0;
  int apart = 0;
  for (int round = 0; round < 40000; ++round) {
    const RegionCase c = regionCase(shapes, regions, round, {1.0, 4.0, 12.0});
    Pose pose{c.far + uniform(-c.spread, c.spread), -c.far + uniform(-c.spread, c.spread), uniform(-kPi, kPi)};
    if (round % 97 == 0) pose.x = std::numeric_limits<double>::quiet_NaN();
    const bool expected = shapeOverlapsPolygon(pose, *c.shape, c.region);
    ASSERT_EQ(shapeOverlapsPolygon(pose, *c.shape, enclosingRadiusOf(*c.shape), c.region, c.axes), expected)
        << "round " << round;
    (expected ? overlaps : apart) += 1;
  }
  EXPECT_GT(overlaps, 5000);
  EXPECT_GT(apart, 5000);

  // Touching: a unit square footprint beside a square region, its side on
  // the region's border or a hair away on either side.
  const PolygonRobot unit = square(1);
  const std::vector<Point> block = squareRegion(0, 0, 2, 2);
  const PolygonAxes blockAxes = polygonAxesOf(block);
  for (const double gap : {-1e-9, 0.0, 1e-12, 1e-9, 1e-7, 1e-5}) {
    const Pose beside{2.5 + gap, 1.0, 0.0};
    EXPECT_EQ(shapeOverlapsPolygon(beside, unit, enclosingRadiusOf(unit), block, blockAxes),
              shapeOverlapsPolygon(beside, unit, block))
        << gap;
  }
}

// A box that boxClearOfPolygon finds clear of a region holds no footprint
// that the full test finds overlapping it: tried at the box's corners, its
// centre and poses drawn inside it, with every kind of footprint and region,
// near and far coordinates, boxes of no extent, and boxes a hair from the
// region's border.
TEST(RobotShapeTest, FootprintsWithinABoxClearOfARegionOverlapItNowhere) {
  const auto shapes = testFootprints();
  const std::vector<std::vector<Point>> regions = testRegions();
  Uniform uniform{4242};
  int clear = 0;
  int near = 0;
  for (int round = 0; round < 20000; ++round) {
    const RegionCase c = regionCase(shapes, regions, round, {2.0, 6.0, 15.0});
    const double x = c.far + uniform(-c.spread, c.spread);
    const double y = -c.far + uniform(-c.spread, c.spread);
    const double w = round % 5 == 0 ? 0.0 : uniform(0.0, 3.0);
    const double h = round % 5 == 0 ? 0.0 : uniform(0.0, 3.0);
    const BoundingBox box{x, y, x + w, y + h};
    const double radius = enclosingRadiusOf(*c.shape);
    if (!boxClearOfPolygon(box, radius, c.axes)) {
      ++near;
      continue;
    }
    ++clear;
    std::vector<Pose> poses{{box.minX, box.minY, 0.0}, {box.maxX, box.minY, 1.0}, {box.minX, box.maxY, 2.0},
                            {box.maxX, box.maxY, -2.5}, {x + w / 2, y + h / 2, 0.7}};
    for (int k = 0; k < 8; ++k) {
      poses.push_back({uniform(box.minX, box.maxX), uniform(box.minY, box.maxY), uniform(-kPi, kPi)});
    }
    for (const Pose& pose : poses) {
      ASSERT_FALSE(shapeOverlapsPolygon(pose, *c.shape, c.region)) << "round " << round;
      ASSERT_FALSE(shapeOverlapsPolygon(pose, *c.shape, radius, c.region, c.axes)) << "round " << round;
    }
  }
  EXPECT_GT(clear, 5000);
  EXPECT_GT(near, 5000);

  // A circle footprint on a box beside a square region: clear only once
  // the gap is far above rounding; where it is not, the full test decides.
  const CircleRobot disc(0.5);
  const std::vector<Point> block = squareRegion(0, 0, 2, 2);
  const PolygonAxes blockAxes = polygonAxesOf(block);
  for (const double gap : {-1e-9, 0.0, 1e-12, 1e-9, 1e-6}) {
    const BoundingBox beside{2.5 + gap, 0.5, 4.0, 1.5};
    EXPECT_EQ(boxClearOfPolygon(beside, 0.5, blockAxes), gap >= 1e-6) << gap;
  }
  // Boxes of NaN (from a position that is not a number), a shape the tests
  // do not know (radius -1) and a region of too few points are clear of
  // nothing.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(boxClearOfPolygon({nan, 0, 1, 1}, 0.5, blockAxes));
  EXPECT_FALSE(boxClearOfPolygon(boxOfPositions(std::vector<Point>{{10, 10}, {nan, 10}}), 0.5, blockAxes));
  EXPECT_FALSE(boxClearOfPolygon(boxOfPositions(std::vector<Point>{}), 0.5, blockAxes));
  EXPECT_FALSE(boxClearOfPolygon({10, 10, 11, 11}, -1.0, blockAxes));
  EXPECT_FALSE(boxClearOfPolygon({10, 10, 11, 11}, 0.5, polygonAxesOf({{1, 1}})));
  EXPECT_TRUE(boxClearOfPolygon(boxOfPositions(std::vector<Pose>{{10, 10, 0}, {11, 12, 1}}), 0.5, blockAxes));
}

}  // namespace
}  // namespace dispatcher_test
