// The site of the robot-position and task-dispatcher tests, and their
// fixture.
//
// Group "G" with robots R1 and R2 (circle footprints of radius 0.4), both
// with the maps of two areas:
//  - area "A", map "m1":
//    - LM1 (0,0) - LM2 (3,0) - LM3 (6,0), straight both ways; from LM3
//      straight on to LM4 turning 12 degrees, LM10 turning 8 degrees and
//      the map-switch point SM11 turning -8 degrees (each 3 m);
//      the bin "Bin-3" stands at LM3 and LM2 is labelled "Bin-3" too;
//      the mutex region "Mutex-1" lies across LM1-LM2 only;
//    - LM5 (0,10) - LM6 (3,10) - LM7 (6,10) - LM8 (9,10) straight, and the
//      longer way round LM6 - LM9 (6,12.5) - LM8 on Bezier curves;
//    - LM20 (0,20) - LM21 (9,20) - LM22 (21.5,20) straight, and LM23 with
//      no road;
//    - LM32 (-2,30) - LM30 (0,30, labelled "Dock") - CP31 (2.05,30), CP31 a
//      dead end;
//    - LM40 (0,40) - LM41 (4,40) on arcs through (2,42);
//  - area "B", map "m2": SM11 and LM12 (13,-0.42), straight both ways.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {

std::vector<char> trafficSiteArchive();

class TrafficSiteTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // R1, standing still on map m1 unless the test says otherwise.
  Robot& robot() { return h.robot("R1"); }
  TaskDispatcher& tasks() { return robot().taskDispatcher; }
  // R1's status becomes `status` and its position is worked out, as the
  // status intake does.
  void report(const RobotStatusBuilder& status);
  // R1 stands still at (x, y), placed on the network at `position`.
  void placeAt(double x, double y, const qlm::algorithm::TopoPos& position);
  // An order "o1" with `block` as its only (and current) block becomes R1's
  // current order.
  RobotOrder& giveOrder(const Block& block);
  // A block at `location` with `operation`.
  static Block blockAt(const std::string& location, const std::string& operation = "Wait");
  // The task the task dispatcher makes for R1's edge from `source` to
  // `target` ("Wait", the edge's whole length, empty operation_args object).
  RobotMoveTask edgeTask(int32_t source, int32_t target);
  // One edge task per pair of neighbouring points.
  std::vector<RobotMoveTask> routeTasks(const std::vector<int32_t>& points);
  // The (source, target) point ids of each task.
  static std::vector<std::pair<int32_t, int32_t>> edgesOf(const std::vector<RobotMoveTask>& tasks);

  DispatcherHarness h;
};

}  // namespace dispatcher_test
