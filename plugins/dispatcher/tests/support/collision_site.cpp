/*
 * Prepares a traffic scene for collision tests, lays a second robot's occupied path across the
 * way, and reads back the block message or a path's name.
 */
#include "support/collision_site.h"

#include <gtest/gtest.h>

#include <utility>

namespace dispatcher_test {

void CollisionSiteTest::SetUp() {
  TrafficSiteTest::SetUp();
  placeAt(0, 0, {1, 2, 0.0});
  robot().theta = 0.0;
  h.robot("R2").currentMap = "A";
  ASSERT_TRUE(h.setParam("PlanDist", 5.0));
  ASSERT_TRUE(h.setParam("PlanStep", 1.0));
}

void CollisionSiteTest::occupyAcross(double x, const std::string& area) {
  OccupiedPath path;
  path.pointLists.emplace_back();
  path.headingLists.emplace_back();
  // Gives 81 points from y = -2.0 to y = 2.0, 0.05 apart, all at the same x.
  for (int i = -40; i <= 40; ++i) {
    path.pointLists.back().push_back({x, i * 0.05});
    path.headingLists.back().push_back(qlm::algorithm::PI / 2);
  }
  path.areaName = area;
  path.shape = r2().shape;
  // Replaces the whole occupied path, so only the latest call counts.
  r2().occupiedPath = path;
}

std::string CollisionSiteTest::blockedText() {
  auto it = robot().errorMsgs.find(52106);
  return it == robot().errorMsgs.end() ? "<none>" : it->second;
}

std::string CollisionSiteTest::pathName(int32_t source, int32_t target) {
  for (const auto& p : robot().groupTopology()->pathNames) {
    if (p.second == std::make_pair(source, target)) return p.first;
  }
  return "<none>";
}

}  // namespace dispatcher_test
