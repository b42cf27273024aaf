// A generated fleet in mixed states, for comparing the traffic steps with
// plain references: robots on a square grid of the generated site (see
// GridSite), each standing on a point and turned some way, most with a
// route of a few edges in their executor (some sent already, some none),
// some ignored, some avoiding round themselves, some on a map the grid is
// not; mutex regions and block groups over the grid, one group held by
// another system ("WMS").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/dispatcher_harness.h"

namespace dispatcher_test {

struct FleetSite {
  int robots = 100;
  int columns = 20;  // of the square grid
  double spacing = 2.0;
};

// Loads the fleet's generated site into the harness and starts the phase.
bool loadFleetSite(DispatcherHarness& h, const FleetSite& site, std::string& error);

// Puts every robot of the loaded fleet into a state drawn with `seed`: the
// same seed gives the same states. Adds the mutex regions and block groups
// (once per load).
void scatterFleet(DispatcherHarness& h, const FleetSite& site, uint32_t seed);

// The executor task of the robot's edge between grid points `from` and `to`
// (indices on the grid); its whole length, operation "Wait".
RobotMoveTask gridEdgeTask(const Robot& robot, int from, int to);

}  // namespace dispatcher_test
