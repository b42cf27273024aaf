// The end-to-end site itself: qlm comes up on the values seeded into
// robot.param (its HTTP and WebSocket ports, the simulator's speed), with
// the six simulated robots dispatchable and pushed over the WebSocket; it
// ends cleanly on SIGTERM and comes up again on the same user data.
#include <gtest/gtest.h>

#include <set>

#include "e2e/support/e2e_site.h"

namespace {

using e2e::json;
using namespace std::chrono_literals;

TEST(E2eSiteTest, StartsOnSeededParamsStopsAndRestartsOnTheSameUserData) {
  e2e::Site site;
  site.start();
  ASSERT_TRUE(site.waitReady()) << site.output();

  const json status = e2e::robotsStatus(site);
  std::set<std::string> robots;
  for (const json& robot : status["report"]) robots.insert(robot.value("uuid", ""));
  EXPECT_EQ(robots, (std::set<std::string>{"AMR-01", "AMR-02", "AMR-03", "AMR-04", "AMR-05", "AMR-06"}));
  EXPECT_EQ(site.storedParam("VyrSimRobot", "Speed"), "5");

  e2e::StatusStream stream(site);
  ASSERT_TRUE(e2e::waitFor([&] { return stream.frames().size() >= 3; }, 60s)) << site.output();
  EXPECT_EQ(stream.unparsed(), 0u);
  EXPECT_EQ(stream.frames().back().robots.size(), 6u);

  EXPECT_TRUE(site.stop()) << site.output();
  EXPECT_TRUE(site.process()->exitedWith(0));

  site.start();
  ASSERT_TRUE(site.waitReady()) << site.output();
  EXPECT_EQ(site.runs(), 2);
  site.kill();
  EXPECT_TRUE(site.process()->killedBy(SIGKILL));
}

}  // namespace
