// The site of the door, lift and device-service tests, and their fixture.
//
// Group "G" with robots R1 and R2 (circle footprints of radius 0.4):
//  - area "A", map "m1": LM1 (0,0) - LM2 (3,0) - LM3 (6,0) - LM4 (9,0) -
//    LM5 (12,0) - SM6 (15,0), straight both ways (3 m each);
//    LM10 (0,10) - LM11 (10,10) - LM12 (15,10), straight both ways, inside
//    the avoid-obstacle region "Avoid-1" (x -1 to 16, y 8 to 12, enabled
//    for R1 only);
//  - area "B", map "m2": SM6 (15,0) - LM7 (18,0) - LM8 (21,0);
//  - door "D1" on the path LM3-LM4 (served by the device proxy), door "D2"
//    on LM7-LM8 (simulated);
//  - lift "L1" with the switch point SM6 and a door (device proxy), lift
//    "L2" with the same switch point, simulated, without a door.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {

// Without `simulatedDevices`, the site has neither D2 nor L2.
std::vector<char> deviceSiteArchive(bool simulatedDevices = true);

class DeviceSiteTest : public ::testing::Test {
 protected:
  void SetUp() override;

  Door& door(const std::string& name) { return h.dispatcher().m_doors.at(name); }
  Lift& lift(const std::string& name) { return h.dispatcher().m_lifts.at(name); }
  // The point id of a landmark name of group G.
  int32_t id(const std::string& point);
  // One driving step per pair of neighbouring points, each `length` metres
  // still to drive.
  std::vector<RobotMoveTask> route(const std::vector<std::string>& points, double length = 3.0);
  // Publishes a door's status (open flag; in place and connected set) and
  // lets the status intake copy it in, as at the start of a pass.
  void reportDoor(const std::string& name, bool open);
  // Publishes a lift's status and lets the status intake copy it in.
  void reportLift(const std::string& name, const std::string& area, uint32_t state, const std::string& doorStatus);
  // Every call the three device recorders got, recorder name first, in
  // recorder order; the recorders are emptied.
  std::vector<std::string> takeCalls();

  DispatcherHarness h;
};

}  // namespace dispatcher_test
