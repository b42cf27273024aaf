// Helpers of the tests that kill qlm and start it again on the same user
// data: the robots' shuttle runs between two bins, the orders they post,
// and the end of qlm's output for a failure message.
#pragma once

#include <string>
#include <vector>

#include "e2e/support/e2e_site.h"

namespace e2e {

// One robot's share of the orders: it carries goods from `from` to `to`,
// `count` times. Every order names its robot, so that each floor's robots
// serve their own floor and no order waits for the lift. Each robot keeps
// to its own stretch of its floor's single aisle (the two mezzanine robots
// to its east and west ends), so the three are busy at once and none has
// to pass another.
struct Shuttle {
  std::string robot;
  std::string from;
  std::string to;
  int count;
};

// AMR-01 on Floor1, AMR-05 and AMR-06 on the mezzanine
// (B-01 to B-02, B-04 to B-05).
const std::vector<Shuttle>& shuttles();

// A complete order of the shuttle's robot: load at `from`, unload at `to`.
json binToBin(const std::string& id, const Shuttle& s);
// The same run as a simple order ("fromLoc", "toLoc"), which the dispatcher
// splits into the orders "<id>_load" and "<id>_unload".
json simpleBinToBin(const std::string& id, const Shuttle& s);

// The end of qlm's output, enough to see what it did last.
std::string lastLines(const std::string& output, size_t keep = 30000);

}  // namespace e2e
