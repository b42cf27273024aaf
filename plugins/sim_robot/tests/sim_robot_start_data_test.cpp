// Simulated robots created from small sites packed with the scene library's
// zip writer: start points drawn among unused names, too many robots, the
// robot's map by its initial area, the outline from its model, the number
// of containers, one id in two groups, and a changed map after a delete and
// an add.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sim_plugin_fixture.h"
#include "support/text_file.h"

namespace sim_test {
namespace {

// The number is written as text under int64_value, as the JSON form of protobuf does for 64-bit
// integers. The type entry is what sets it apart from a text property holding the same digits.
json int64Property(const std::string& key, int64_t value) {
  return json{{"key", key}, {"type", "int64"}, {"int64_value", std::to_string(value)}};
}

// Works on the whole plugin: a site is packed and loaded as the scene, robots are created through
// service calls, and the results are read from the fleet status that the probe received last.
class SimRobotStartDataTest : public SimPluginTest {
 protected:
  // Makes the site the scene, drops the robots there are and creates the
  // site's robots; the fleet status of the pass after the add.
  Message_RobotsStatus createRobots(const SiteBuilder& site) {
    // The scene has to be in place before the add, which takes its start data from it. The delete
    // gets a cycle of its own first, so robots of an earlier site are gone before the new ones
    // with the same ids are added.
    site.load();
    probe.callService(kPlugin, "deleteAllSimRobots");
    sim->cycle();
    // The call returns true even for a site with too many robots. That nothing was created shows
    // only in the log and in the number of robots in the status.
    EXPECT_TRUE(probe.callService<bool>(kPlugin, "addManySimRobots"));
    sim->cycle();
    sim->cycle();
    return probe.last();
  }

  static void expectAt(const Message_RobotsStatus& fleet, const std::string& robot, double x, double y) {
    const Message_RobotStatus* status = findRobot(fleet, robot);
    // Guards the dereferences below. ASSERT in a helper leaves only the helper, so the calling
    // test goes on after a missing robot.
    ASSERT_NE(status, nullptr) << robot;
    EXPECT_DOUBLE_EQ(status->localization().x(), x) << robot;
    EXPECT_DOUBLE_EQ(status->localization().y(), y) << robot;
  }
};

TEST_F(SimRobotStartDataTest, RobotWithoutStartPointGetsTheUnusedOne) {
  SiteBuilder site;
  site.area("A", {"P1", "P2"});
  site.robot("G", "R1", {textProperty("initialPosition", "P1")});
  site.robot("G", "R2");
  const auto map = SiteBuilder::map({{"P1", {1.0, 1.0}}, {"P2", {2.0, 2.0}}});
  site.robotMap("A", "R1", "a.smap", map);
  site.robotMap("A", "R2", "a.smap", map);
  // The start point is drawn at random, so one round could succeed by luck. If P1 were not
  // excluded, a fair draw would give P2 in all five rounds only once in 32 runs.
  for (int round = 0; round < 5; ++round) {
    const Message_RobotsStatus fleet = createRobots(site);
    ASSERT_EQ(fleet.robots_status_size(), 2);
    expectAt(fleet, "R1", 1.0, 1.0);
    expectAt(fleet, "R2", 2.0, 2.0);
  }
  // The log is not cleared between rounds, hence one line for each of the five.
  EXPECT_EQ(log.containing("[R2][randomInitialPosition|P2]").size(), 5u);
}

TEST_F(SimRobotStartDataTest, TooManyRobotsCreateNone) {
  // The first site has three robots for two points. The second has one point name in two areas: it
  // counts once, R1 takes it, and nothing is left to draw for R2.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::string>>> areas;
    std::vector<std::string> startPoints;  // per robot; empty: none
  };
  const Case cases[] = {
      {"more robots than points", {{"A", {"P1", "P2"}}}, {"P1", "P2", "P1"}},
      {"start points take every name", {{"A", {"P1"}}, {"B", {"P1"}}}, {"P1", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SiteBuilder site;
    for (const auto& area : c.areas) site.area(area.first, area.second);
    for (size_t i = 0; i < c.startPoints.size(); ++i) {
      const std::string id = "R" + std::to_string(i + 1);
      // An empty entry gives the robot no initialPosition property at all, which is different from
      // one with an empty value.
      site.robot("G", id, c.startPoints[i].empty() ? std::vector<json>{}
                                                   : std::vector<json>{textProperty("initialPosition",
                                                                                    c.startPoints[i])});
      site.robotMap("A", id, "a.smap", SiteBuilder::map({{"P1", {1.0, 1.0}}, {"P2", {2.0, 2.0}}}));
    }
    log.clear();
    // Not even R1 is created, though its own start point is valid: the add works for all robots or
    // for none.
    EXPECT_EQ(createRobots(site).robots_status_size(), 0);
    const auto errors = log.messages(boost::log::trivial::error);
    const auto tooMany = std::find(errors.begin(), errors.end(), "Too many robots!");
    ASSERT_NE(tooMany, errors.end());
    // The search starts at the first message, so this also checks the order: the reason is logged
    // before the general failure.
    EXPECT_NE(std::find(tooMany, errors.end(), "Failed to add sim robots."), errors.end());
  }
}

TEST_F(SimRobotStartDataTest, StartDataComesFromTheScene) {
  SiteBuilder site;
  site.area("A", {"P1", "P2", "P3", "P4", "P5", "P6"});
  site.area("B", {"Q1"});
  const auto mapA = SiteBuilder::map({{"P1", {1.0, 0.0}}, {"P2", {2.0, 0.0}}, {"P3", {3.0, 0.0}},
                                      {"P4", {4.0, 0.0}}, {"P5", {5.0, 0.0}}, {"P6", {6.0, 0.0}}});
  // P1 and P2 are on both maps with the same x but with y 0 on one and 9 on the other, so the
  // position alone tells which map a robot was given.
  const auto mapB = SiteBuilder::map({{"Q1", {0.0, 9.0}}, {"P1", {1.0, 9.0}}, {"P2", {2.0, 9.0}}});
  std::string model = qlm_test::readText(std::string(QLM_SOURCE_ROOT) + "/assets/demo/robot.model");
  const std::string rectangle = "\"childKey\": \"rectangle\"";
  // Without this check a changed asset would make replace() throw on an invalid position and hide
  // the cause.
  ASSERT_NE(model.find(rectangle), std::string::npos);
  model.replace(model.find(rectangle), rectangle.size(), "\"childKey\": \"circle\"");

  // R1 and R2 have maps in both areas; only R1's initial area has one.
  site.robot("G1", "R1", {textProperty("initialPosition", "P1"), textProperty("initialArea", "B")});
  // There is no area C, so the initial area cannot decide and R2 must end up on map a although it
  // has a map in B as well.
  site.robot("G1", "R2", {textProperty("initialPosition", "P2"), textProperty("initialArea", "C")});
  site.robot("G1", "R3", {textProperty("initialPosition", "P3")});
  // The number of containers counts only as an int64 property: the text "3" of R4 gives no
  // containers, the integer 2 of R5 gives two.
  site.robot("G1", "R4", {textProperty("initialPosition", "P4"), textProperty("numberOfContainers", "3")});
  site.robot("G1", "R5", {textProperty("initialPosition", "P5"), int64Property("numberOfContainers", 2)});
  site.robot("G1", "R6", {textProperty("initialPosition", "P6")});
  // R6 appears a second time with another start point. The first group wins, so it stands on P6 at
  // (6, 0) and the fleet has six robots, not seven.
  site.robot("G2", "R6", {textProperty("initialPosition", "P1")});
  for (const char* id : {"R1", "R2", "R3", "R4", "R5", "R6"}) site.robotMap("A", id, "a.smap", mapA);
  site.robotMap("B", "R1", "b.smap", mapB);
  site.robotMap("B", "R2", "b.smap", mapB);
  site.model("R3", model);

  const Message_RobotsStatus fleet = createRobots(site);
  // The number is asserted because the lines below use the result of findRobot without a null
  // check.
  ASSERT_EQ(fleet.robots_status_size(), 6);
  EXPECT_EQ(findRobot(fleet, "R1")->current_map(), "b");
  expectAt(fleet, "R1", 1.0, 9.0);
  EXPECT_EQ(findRobot(fleet, "R2")->current_map(), "a");
  expectAt(fleet, "R2", 2.0, 0.0);
  expectAt(fleet, "R6", 6.0, 0.0);

  // R3 is the only robot with a model, and its edited copy names a circle, reported as shape 0. R1
  // has none and falls back to shape 1 with a head of 0.3.
  const auto& circle = findRobot(fleet, "R3")->moves_status().robot_shape();
  EXPECT_EQ(circle.shape(), 0u);
  EXPECT_DOUBLE_EQ(circle.radius(), 0.5);
  EXPECT_DOUBLE_EQ(circle.head(), 0.3);
  EXPECT_DOUBLE_EQ(circle.tail(), 0.4);
  EXPECT_DOUBLE_EQ(circle.width(), 0.4);
  const auto& fallback = findRobot(fleet, "R1")->moves_status().robot_shape();
  EXPECT_EQ(fallback.shape(), 1u);
  EXPECT_DOUBLE_EQ(fallback.head(), 0.3);
  EXPECT_EQ(log.containing("[Text][ google::protobuf::util::JsonStringToMessage error]").size(), 6u)
      << "every robot but R3 lacks its model, R6 is read twice";

  EXPECT_EQ(findRobot(fleet, "R4")->moves_status().containers_size(), 0);
  EXPECT_EQ(findRobot(fleet, "R5")->moves_status().containers_size(), 2);
}

TEST_F(SimRobotStartDataTest, ChangedMapIsDrivenAfterDeleteAndAdd) {
  // Both sites use the same area, robot and map file name and differ only in the coordinates, so
  // anything kept from the first site under those names would be found again for the second.
  const auto site = [](double offset) {
    SiteBuilder s;
    s.area("A", {"P1", "P2"});
    s.robot("G", "R1", {textProperty("initialPosition", "P1")});
    s.robotMap("A", "R1", "a.smap", SiteBuilder::map({{"P1", {offset, 0.0}}, {"P2", {offset + 2.0, 0.0}}}));
    return s;
  };
  expectAt(createRobots(site(0.0)), "R1", 0.0, 0.0);

  expectAt(createRobots(site(10.0)), "R1", 10.0, 0.0);
  const json task{{"id", "P2"}, {"source_id", "P1"}, {"task_id", "T1"}, {"percentage", 1.0}};
  probe.send({{"R1", SimRobot::MOVE_TASK_LIST, json{{"move_task_list", {task}}}.dump()}});
  // The bound of 100 passes keeps a robot that never arrives from looping forever; the status
  // check after the loop then reports it.
  for (int pass = 0; pass < 100 && findRobot(probe.last(), "R1")->moves_status().task_status() != 4; ++pass) {
    sim->cycle();
    // The old curve ran from x 0 to 2 and the new one runs from 10 to 12. A single pass on the old
    // curve would put the robot below 10, even if it ended in the right place.
    EXPECT_GE(findRobot(probe.last(), "R1")->localization().x(), 10.0);
  }
  EXPECT_EQ(findRobot(probe.last(), "R1")->moves_status().task_status(), 4);
  expectAt(probe.last(), "R1", 12.0, 0.0);
}

}  // namespace
}  // namespace sim_test
