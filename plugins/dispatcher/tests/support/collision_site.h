// Test support: the executor's collision step on the test site. R1 stands
// at (0, 0) on LM1-LM2 heading along +x (3 m edges along y = 0), R2 is on
// map "A" with its occupied path and block groups set by hand, as the
// occupation steps leave them in a pass.
#pragma once

#include <cstdint>
#include <string>

#include "support/traffic_site.h"

namespace dispatcher_test {

class CollisionSiteTest : public TrafficSiteTest {
 protected:
  void SetUp() override;

  Robot& r2() { return h.robot("R2"); }
  // R2 has reserved a road across y = 0 at x (from y = -2 to 2), on map `area`.
  void occupyAcross(double x, const std::string& area = "A");
  // R1's blocked text (52106), "<none>" when it has none.
  std::string blockedText();
  // The name of the test site's path from `source` to `target`.
  std::string pathName(int32_t source, int32_t target);
};

}  // namespace dispatcher_test
