// The site of the block-group, occupied-path, park/charge and automatic
// order tests, and their fixture.
//
// Group "G" with robots R1 and R2 (circle footprints of radius 0.4):
//  - area "A", map "m1", straight roads both ways:
//    LM1 (0,0) - LM2 (4,0) - LM3 (8,0) - LM4 (12,0) - CP9 (12,4) - LM13 (12,4.5);
//    LM3 - LM5 (8,4), LM5 a dead end;
//    LM6 (0,20) - LM7 (0.5,20) - LM8 (4.5,20), apart from the rest, LM6 a
//    dead end;
//    the mutex region "Mutex-1" around LM3 (7.5..8.5, -0.5..0.5);
//  - area "B", map "m2": CP10 (0,0.3) - LM12 (0,4).
// Block groups: "G1" = the path "LM1-LM2", "G2" = the point "LM5", "G3" =
// the region "Mutex-1".
// R1's park points: LM1, LM2, LM4, LM5, LM8, LM13; its charge points CP9
// and CP10. R2's park points: LM2 and LM4. R2's charge points LM2, LM3, LM5,
// LM6, LM7 and LM8 make every claim of R1 on them visible in R2's share
// list.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {

std::vector<char> trafficServicesSiteArchive();

class TrafficServicesTest : public ::testing::Test {
 protected:
  // Loads the site (first pass of the start phase); AutoCharge and AutoPark
  // off, so that no test gets automatic orders it did not ask for.
  void SetUp() override;

  VyrDispatcher& d() { return h.dispatcher(); }
  const qlm::algorithm::TopoGraph& topology() { return d().m_topology.groups.at("G"); }
  // Places a robot on `map` ("A" or "B") at (x, y, theta) on `position`,
  // standing still, as the status intake would.
  void placeAt(const std::string& robot, const std::string& area, double x, double y,
               const qlm::algorithm::TopoPos& position, double theta = 0.0);
  // Calls a service of the dispatcher through the framework's registry.
  std::string callService(const std::string& service, const std::string& request);
  std::string owner(const std::string& group) { return d().m_block_group_owner[group]; }
  // The status of a ready robot, standing at `point` of map m1.
  RobotStatusBuilder readyAt(const std::string& robot, const std::string& point, double x, double y);

  DispatcherHarness h;
};

}  // namespace dispatcher_test
