// The site model the dispatcher builds from the scene: the demo site, sites
// built in memory for each rule of the scene and map reading, reloads, and
// the owners of park and charge points.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "scene/testing/demo_scene.h"
#include "support/dispatcher_harness.h"
#include "support/site_builder.h"
#include "support/zip_fixtures.h"
#include "utils/error_codes.h"

namespace dispatcher_test {
namespace {

using qlm::ErrorCodes;

// Two points joined both ways, "LM2" labelled "Dock", a bin "B-1" at LM2.
std::string smallMap(const std::string& name) {
  // The road gives the paths "LM1-LM2" and "LM2-LM1", and the tests below find the points under
  // the ids 1 and 2, the numbers in their names. The bin's tasks are passed as text holding a JSON
  // array, which the map reading has to parse a second time.
  return MapBuilder(name)
      .point("LM1", 0, 0)
      .point("LM2", 5, 0, "Dock")
      .road("LM1", "LM2")
      .bin("B-1", "LM2", "[{\"Load\":{\"operation\":\"JackLoad\"}}]")
      .text();
}

// Holds one harness per test. A test describes a site with a SiteBuilder, hands it over with
// load() or reload(), and then looks straight into the dispatcher's members.
class SceneModelTest : public ::testing::Test {
 protected:
  // For the first scene of a test; a later scene goes through reload(), which runs a pass instead
  // of the start phase. A failed ASSERT here leaves only this helper, so the test body still runs
  // on after it.
  void load(const SiteBuilder& site) {
    std::string error;
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    h.startPhase();
  }
  // A reload in the next pass.
  void reload(const SiteBuilder& site) {
    std::string error;
    ASSERT_TRUE(h.setScene(site.archive(), error)) << error;
    h.pass();
  }
  // Copies the keys of m_robots into an ordered set, so that comparisons don't depend on the order
  // in which the dispatcher stores its robots.
  std::set<std::string> robotNames() {
    std::set<std::string> names;
    for (const auto& r : h.dispatcher().m_robots) names.insert(r.first);
    return names;
  }
  // Null when the group has no topology, as for a group whose only robot was left out. Tests check
  // for null before they look inside.
  const qlm::algorithm::TopoGraph* graph(const std::string& group) {
    return h.dispatcher().groupTopology(group);
  }

  // GoogleTest builds a new fixture object for each test, so robots, doors and lifts set up
  // through this harness don't carry over from one test to the next.
  DispatcherHarness h;
};

TEST_F(SceneModelTest, DemoSiteGivesRobotsGroupRegionsBlockGroupsDoorLiftAndPoints) {
  std::string error;
  ASSERT_TRUE(h.loadDemoSite(error)) << error;
  h.startPhase();
  VyrDispatcher& d = h.dispatcher();

  const auto& ids = qlm::scene::testing::demoRobotIds();
  EXPECT_EQ(robotNames(), std::set<std::string>(ids.begin(), ids.end()));
  // The group's robot list is kept apart from m_robots, so its size is checked as well as the
  // names above.
  EXPECT_EQ(d.m_group_robots[qlm::scene::testing::kDemoGroup].size(), 6u);
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const Robot& robot = h.robot(id);
    EXPECT_EQ(robot.group, qlm::scene::testing::kDemoGroup);
    // The shape is held through a base pointer; the cast gives null if the robot was built with
    // another kind of shape, such as a circle.
    auto* footprint = dynamic_cast<const motion_plan::PolygonRobot*>(robot.shape.get());
    ASSERT_NE(footprint, nullptr);
    ASSERT_EQ(footprint->vertices.size(), 4u);
    // Corners 0 and 2 lie opposite each other and mirror through the robot's origin: 0.45 to -0.45
    // spans 0.9 in x, and 0.31 to -0.31 spans 0.62 in y.
    EXPECT_DOUBLE_EQ(footprint->vertices[0].x, 0.45);
    EXPECT_DOUBLE_EQ(footprint->vertices[0].y, 0.31);
    EXPECT_DOUBLE_EQ(footprint->vertices[2].x, -0.45);
    EXPECT_DOUBLE_EQ(footprint->vertices[2].y, -0.31);
    // The four levels are fractions of a full battery, not percent, and rise from chargeOnly to
    // chargedFull.
    EXPECT_DOUBLE_EQ(robot.chargeOnly, 0.15);
    EXPECT_DOUBLE_EQ(robot.chargeNeed, 0.3);
    EXPECT_DOUBLE_EQ(robot.chargedOk, 0.6);
    EXPECT_DOUBLE_EQ(robot.chargedFull, 0.9);
    // Points are held by id, the number in the point's name: PP37 and PP38 on the second floor
    // appear as 37 and 38 below.
    EXPECT_EQ(robot.chargePoints, (std::set<int32_t>{19, 20}));
    EXPECT_EQ(robot.parkPoints, (std::set<int32_t>{21, 22, 23, 24, 37, 38}));
    // The executor points back to its robot. It must hold the address of the robot stored in
    // m_robots; the address of a temporary used while loading would dangle.
    EXPECT_EQ(robot.taskExcutor.m_robot, &robot);
  }

  ASSERT_EQ(d.m_topology.groups.size(), 1u);
  const auto* network = graph(qlm::scene::testing::kDemoGroup);
  ASSERT_NE(network, nullptr);
  EXPECT_EQ(network->areaMaps.count(qlm::scene::testing::kDemoFloor1), 1u);
  EXPECT_EQ(network->areaMaps.count(qlm::scene::testing::kDemoFloor2), 1u);
  EXPECT_EQ(network->robots.size(), 6u);
  // Compared as a vector, so the order of the areas counts too, not just which ones are there.
  EXPECT_EQ(d.m_topology.areas, (std::vector<std::string>{"Floor1", "Floor2"}));
  ASSERT_EQ(d.m_topology.mutexRegions.count("MR-Packing"), 1u);
  EXPECT_EQ(d.m_topology.mutexRegions["MR-Packing"].area, "Floor1");
  EXPECT_EQ(d.m_topology.mutexRegions["MR-Packing"].polygon.size(), 4u);
  EXPECT_EQ(d.m_topology.blockGroups["1"], (std::vector<std::string>{"MR-Packing"}));
  // Each block group starts with an entry whose owner is the empty string, which stands for free.
  // A missing entry would fail here, since the whole map is compared.
  EXPECT_EQ(d.m_block_group_owner, (std::unordered_map<std::string, std::string>{{"1", ""}}));

  ASSERT_EQ(d.m_doors.count("Door-1"), 1u);
  // Door paths are directed names, "from-to", so a door on a lane driven both ways would need both
  // names.
  EXPECT_EQ(d.m_doors["Door-1"].pathNames, (std::set<std::string>{"LM7-LM8", "LM52-LM53"}));
  EXPECT_TRUE(d.m_doors["Door-1"].simulated);
  ASSERT_EQ(d.m_lifts.count("Lift-1"), 1u);
  const Lift& lift = d.m_lifts["Lift-1"];
  EXPECT_EQ(lift.switchPoints, std::set<std::string>{"SM25"});
  EXPECT_TRUE(lift.simulated);
  EXPECT_TRUE(lift.hasDoor);
  EXPECT_DOUBLE_EQ(lift.commandPeriod, 1.0);

  // These are the errors for a robot without charge point or park point, a lift without switch
  // points and a door without paths. A complete site must raise none of them.
  for (uint16_t code : {52101, 52103, 52111, 52112}) EXPECT_FALSE(ErrorCodes::Instance()->errorExists(code)) << code;
  EXPECT_EQ(h.log.containing("[Text][initScene Done " + h.identity() + "]").size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test; the
  // next check makes sure that something follows the prefix.
  EXPECT_EQ(h.identity().rfind("Quelmar@", 0), 0u);
  EXPECT_GT(h.identity().size(), std::string("Quelmar@").size());
}

// The demo's lanes are driven one way: the only pairs of points joined both
// ways are short spurs to a dead end (park points, chargers), where no robot
// queues. Every place where robots queue for a bin task (bins, packing and
// picking stations, the dock) is driven through: entered from one point
// and left to another, so that a robot waiting to enter never stands where
// the robot leaving must drive. The lift's cabin is entered from one point
// and left to another on each floor as well, and so is the park point
// PP38 (a robot leaving a spur there would turn across the lane).
TEST_F(SceneModelTest, DemoLanesAreOneWayAndItsQueuedPlacesAreDrivenThrough) {
  std::string error;
  ASSERT_TRUE(h.loadDemoSite(error)) << error;
  h.startPhase();
  const auto* network = h.dispatcher().groupTopology(qlm::scene::testing::kDemoGroup);
  ASSERT_NE(network, nullptr);
  // Turns an id back into its point name, needed to spell the name of the opposite path. at()
  // throws on an id that is not among the landmarks.
  auto name = [&](int32_t id) { return network->landmarks.at(id).name; };
  std::map<int32_t, std::set<int32_t>> into;  // point -> the points with a path to it
  // A landmark lists only the points that can be reached from it, so the way in has to be gathered
  // by turning the paths around: a path from 7 to 8 puts 7 into the set of 8.
  for (const auto& path : network->pathNames) into[path.second.second].insert(path.second.first);
  size_t twoWay = 0;
  for (const auto& path : network->pathNames) {
    const auto [from, to] = path.second;
    // Paths without a counterpart in the other direction are one-way lanes and need no further
    // check.
    if (!network->pathNames.count(name(to) + "-" + name(from))) continue;
    SCOPED_TRACE(path.first);
    const auto& fromNext = network->landmarks.at(from).neighbours;
    const auto& toNext = network->landmarks.at(to).neighbours;
    // A dead end has one neighbour, the point it is entered from. Either end may be the dead one,
    // because the loop meets the pair once from each side.
    EXPECT_TRUE(fromNext.size() == 1 || toNext.size() == 1) << "a lane driven both ways";
    ++twoWay;
  }
  // Each spur is counted twice, once per direction, so seven spurs give 14. PP38 is missing from
  // the sum because it is driven through.
  EXPECT_EQ(twoWay, 2u * (4 + 2 + 1));  // Floor1's park points and chargers, Floor2's PP37

  const std::vector<std::string> queued{"AP12", "AP13", "AP14", "AP15", "AP16", "AP17", "AP18", "AP32",
                                        "AP33", "AP34", "AP35", "AP36", "AP39", "SM25", "PP38"};
  for (const std::string& point : queued) {
    SCOPED_TRACE(point);
    ASSERT_EQ(network->nameIds.count(point), 1u);
    const int32_t id = network->nameIds.at(point);
    // The floors are looked at separately because of the lift's cabin, SM25, which has lanes on
    // both. Taken together it would have two ways in and two ways out and fail the counts below.
    for (const std::string& area : {std::string("Floor1"), std::string("Floor2")}) {
      std::set<int32_t> in;
      std::set<int32_t> out;
      for (int32_t from : into[id]) {
        if (network->landmarks.at(from).area == area) in.insert(from);
      }
      for (int32_t to : network->landmarks.at(id).neighbours) {
        if (network->landmarks.at(to).area == area) out.insert(to);
      }
      // A point that lies on one floor has no neighbours on the other, and there is nothing to
      // check there.
      if (in.empty() && out.empty()) continue;
      EXPECT_EQ(in.size(), 1u) << area;
      EXPECT_EQ(out.size(), 1u) << area;
      // With one entry in each set, unequal sets mean that the robot leaves towards another point
      // than the one it came from.
      EXPECT_NE(in, out) << area << ": entered and left from the same point";
    }
  }
}

TEST_F(SceneModelTest, MapsAreReadOncePerGroupAndAreaFromPlainOrZippedEntries) {
  // R1 and R2 share group and area, so the map comes from R1's entry, which is a zip inside the
  // scene archive. R2's entry holds text that is no map, which would show up if it were read. R3
  // belongs to no group and brings a plain, unzipped map.
  load(SiteBuilder()
           .group("G", {"R1", "R2"})
           .robotModel("R1", robotModelJson("circle"))
           .robotModel("R2", robotModelJson("rectangle"))
           .robotModel("R3", robotModelJson("circle"))
           .robotMap("A", "R1", "m1.smap", zipOfMap(smallMap("m1")))
           .robotMap("A", "R2", "m1.smap", "this would not parse")
           .robotMap("B", "R3", "a.sm", smallMap("a")));
  const auto* g = graph("G");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->landmarks.size(), 2u) << "the zipped map's 0.smap was not read";
  // The area is mapped to the file name without its ".smap" ending.
  EXPECT_EQ(g->areaMaps.at("A"), "m1");
  EXPECT_EQ(g->robots.count("R1"), 1u);
  EXPECT_EQ(g->robots.count("R2"), 1u) << "the second robot of the group was not registered";
  // A bin's tasks are keyed by task name; the value is the object that stood under that name in
  // the JSON array, here the one with "operation".
  EXPECT_EQ(g->bins.at("B-1").binTasks.at("Load")["operation"], "JackLoad");
  // Only the plain map of R3 is not a zip (the second robot's file is never read).
  EXPECT_EQ(h.log.containing("[zipsmap][Error loading zip in memory!]").size(), 1u);

  // A robot in no group: its graph stands under the empty group name; the
  // map name "a.sm" gives no stem.
  EXPECT_EQ(h.robot("R3").group, "");
  ASSERT_NE(graph(""), nullptr);
  EXPECT_EQ(graph("")->areaMaps.at("B"), "");
  auto* circle = dynamic_cast<const motion_plan::CircleRobot*>(h.robot("R1").shape.get());
  ASSERT_NE(circle, nullptr);
  EXPECT_DOUBLE_EQ(circle->radius, 0.5);
}

TEST_F(SceneModelTest, BadShapeAndUnreadableEntryLeaveOnlyTheirRobotOrMapOutAndANameWithoutIdEndsThePoints) {
  // The inner zip is built first and its entry protected afterwards, so the archive itself can be
  // opened but reading "0.smap" from it fails.
  std::vector<char> nested = zip_test::archiveOf({{"0.smap", smallMap("m1")}});
  zip_test::protectEntry(nested, "0.smap");
  // Each case gets a group of its own. A map is read once per group and area, so in a shared group
  // one robot's good map would hide another's bad one.
  load(SiteBuilder()
           .group("Bad", {"R1"})
           .group("Locked", {"R2"})
           .group("Named", {"R3"})
           .group("Good", {"R4"})
           .robotModel("R1", robotModelJson("triangle"))
           .robotModel("R2", robotModelJson("circle"))
           .robotModel("R3", robotModelJson("circle"))
           .robotModel("R4", robotModelJson("circle"))
           .robotMap("A", "R1", "m1.smap", smallMap("m1"))
           .robotMap("A", "R2", "m1.smap", std::string(nested.begin(), nested.end()))
           .robotMap("A", "R3", "m1.smap",
                     MapBuilder("m1")
                         .point("LM1", 0, 0)
                         .point("AB", 1, 0)
                         .point("LM2", 2, 0)
                         .curve("StraightPath", "LM1", "LM2")
                         .text())
           .robotMap("A", "R4", "m1.smap", smallMap("m1")));

  // R1 is dropped for its unknown shape "triangle". R2 stays although its map could not be read: a
  // bad map costs the graph, not the robot.
  EXPECT_EQ(robotNames(), (std::set<std::string>{"R2", "R3", "R4"}));
  EXPECT_EQ(h.log.containing("[robotShape][invalid]").size(), 1u);
  EXPECT_EQ(graph("Bad"), nullptr);

  EXPECT_EQ(h.log.containing("[zipsmap][Error -102 opening internal file '0.smap' in zip]").size(), 1u);
  // Both outcomes are accepted, no graph at all or one without points, so code that uses a group's
  // graph must be ready for either.
  EXPECT_TRUE(graph("Locked") == nullptr || graph("Locked")->landmarks.empty());

  // The points of R3's map stop at "AB": LM1 stays, LM2 is not read, the
  // curve is; the fatal names the point.
  EXPECT_TRUE(ErrorCodes::Instance()->fatalExists(50106));
  EXPECT_EQ(ErrorCodes::Instance()->fatals().at(50106).text(), "point name without id in map m1.smap: AB");
  ASSERT_NE(graph("Named"), nullptr) << "the map with a point name without id was left out";
  EXPECT_EQ(graph("Named")->landmarks.size(), 1u);
  EXPECT_EQ(graph("Named")->landmarks.count(1), 1u);
  // Paths are keyed by the ids of their two ends. Here the path {1, 2} exists although landmark 2
  // does not, so an end of a path can't be assumed to be among the landmarks.
  EXPECT_EQ(graph("Named")->paths.count({1, 2}), 1u);
  EXPECT_EQ(h.log.containing("point name without id").size(), 1u);

  // Uses the same map text as R1 and shows that the failures in the other groups don't stop the
  // loading of this one.
  ASSERT_NE(graph("Good"), nullptr);
  EXPECT_EQ(graph("Good")->landmarks.size(), 2u);
}

TEST_F(SceneModelTest, BinTasksThatAreNoArrayOrNoJsonAreReportedAndLeftOut) {
  // Three kinds of task text: valid JSON that is an object instead of an array, text that does not
  // parse, and an array with one good entry and a bare number.
  load(SiteBuilder()
           .group("G", {"R1"})
           .robotModel("R1", robotModelJson("circle"))
           .robotMap("A", "R1", "m1.smap",
                     MapBuilder("m1")
                         .point("LM1", 0, 0)
                         .bin("B-1", "LM1", "{\"Load\":{}}")
                         .bin("B-2", "LM1", "[oops")
                         .bin("B-3", "LM1", "[{\"Unload\":{\"operation\":\"JackUnload\"}},5]")
                         .text()));
  EXPECT_EQ(h.log.containing("[Text][BinTask in B-1 is wrong. The property is {\"Load\":{}} is not array.]").size(),
            1u);
  // Only the start of the message is matched, because what follows "Except: " is the text of the
  // parser's exception.
  const auto except = h.log.containing("BinTask in B-2 is wrong. The property is [oops. Except: ");
  EXPECT_EQ(except.size(), 1u);
  const auto* g = graph("G");
  ASSERT_NE(g, nullptr);
  // The bins themselves stay in the graph with an empty task list; at() would throw if a bad task
  // text had removed the bin.
  EXPECT_TRUE(g->bins.at("B-1").binTasks.empty());
  EXPECT_TRUE(g->bins.at("B-2").binTasks.empty());
  // The 5 in the array is skipped without costing the good entry before it.
  ASSERT_EQ(g->bins.at("B-3").binTasks.size(), 1u);
  EXPECT_EQ(g->bins.at("B-3").binTasks.at("Unload")["operation"], "JackUnload");
}

TEST_F(SceneModelTest, TagsPropertiesAndRegionsReachOnlyTheRobotsTheyName) {
  const nlohmann::json r1Properties = {intProperty("chargeNeed", 30), textProperty("is_simulation", "true")};
  // A tag's value is a list of "robot:value" pairs. "R1:1,R2:0" gives the park point to R1 and
  // withholds it from R2, while for delayFinishTime the value is the delay itself. R9 is named in
  // a tag but is no robot of this scene, and R5 is in the group but has no model or map.
  load(SiteBuilder()
           .group("G", {"R1", "R2", "R5"}, {{"R1", r1Properties}})
           .robotModel("R1", robotModelJson("circle"))
           .robotModel("R2", robotModelJson("circle"))
           .robotMap("A", "R1", "m1.smap", smallMap("m1"))
           .robotMap("A", "R2", "m1.smap", smallMap("m1"))
           .pointTag("A", "LM1", "parkPoint", "R1:1,R2:0")
           .pointTag("A", "LM2", "delayFinishTime", "R1:2.5")
           .pointTag("A", "LM2", "chargePoint", "R2:1,R9:1")
           .region("A", "AvoidObsRegion", "AV-1", {{0, 0}, {1, 0}, {1, 1}}, "R2:1")
           .region("A", "ForbiddenArea", "F-1", {{0, 0}, {1, 1}})
           .lift("L1", {"SM9"})
           .door("D1", {"LM1-LM2"}, {boolProperty("simulate", false)}));
  VyrDispatcher& d = h.dispatcher();
  const Robot& r1 = h.robot("R1");
  const Robot& r2 = h.robot("R2");
  EXPECT_EQ(r1.parkPoints, std::set<int32_t>{1});
  EXPECT_TRUE(r2.parkPoints.empty());
  // The delay is stored under the id of the tagged point: LM2 with "R1:2.5" becomes {2, 2.5}.
  EXPECT_EQ(r1.pointDelays, (std::map<int32_t, double>{{2, 2.5}}));
  EXPECT_TRUE(r2.pointDelays.empty());
  EXPECT_EQ(r2.chargePoints, std::set<int32_t>{2});
  EXPECT_EQ(r2.avoidObsRegions.count("AV-1"), 1u);
  EXPECT_TRUE(r1.avoidObsRegions.empty());

  // Battery levels: a scene percent becomes a fraction; without the
  // property the robot keeps its own levels, which are fractions too.
  EXPECT_DOUBLE_EQ(r1.chargeNeed, 0.3);
  for (const Robot* robot : {&r1, &r2}) {
    EXPECT_DOUBLE_EQ(robot->chargeOnly, -1.0);
    EXPECT_DOUBLE_EQ(robot->chargedOk, 0.5);
    EXPECT_DOUBLE_EQ(robot->chargedFull, 1.0);
  }
  // R2 has no chargeNeed property and keeps 0.2, whereas R1's 30 percent became 0.3.
  EXPECT_DOUBLE_EQ(r2.chargeNeed, 0.2);

  // A robot of a group without a map has no agent, but its group entries.
  EXPECT_EQ(d.m_robots.count("R5"), 0u);
  EXPECT_EQ(d.m_robot_group.at("R5"), "G");
  EXPECT_EQ(d.m_group_robots.at("G").count("R5"), 1u);

  // A new lift without "door" and "commandPeriod".
  EXPECT_FALSE(d.m_lifts.at("L1").hasDoor);
  EXPECT_DOUBLE_EQ(d.m_lifts.at("L1").commandPeriod, 0.0);
  EXPECT_FALSE(d.m_lifts.at("L1").simulated);
  EXPECT_FALSE(d.m_doors.at("D1").simulated);
  EXPECT_EQ(h.log.containing("[UnsupportBlocks][ForbiddenArea|F-1]").size(), 2u);
}

TEST_F(SceneModelTest, ClaimedPointReachesTheRobotsTheLoadedTagsName) {
  // Builds the same three robots on the same map each time and varies only the two tag values, so
  // a difference after a reload can come only from the tags.
  auto site = [](const std::string& parkTag, const std::string& chargeTag) {
    SiteBuilder builder;
    builder.group("G", {"R1", "R2", "R3"});
    for (const char* r : {"R1", "R2", "R3"}) {
      builder.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", smallMap("m1"));
    }
    return builder.pointTag("A", "LM1", "parkPoint", parkTag).pointTag("A", "LM2", "chargePoint", chargeTag);
  };
  VyrDispatcher& d = h.dispatcher();
  // Empties both share lists before the claim, so that each check below sees the result of a
  // single claim and not what earlier ones added.
  auto claim = [&](const std::string& robot, int32_t id) {
    d.m_topology.parkPointShares.clear();
    d.m_topology.chargePointShares.clear();
    d.addRobotSharePoint(robot, id);
  };
  using Shares = std::map<std::string, std::vector<int32_t>>;
  load(site("R1:1,R2:1,R3:1", "R2:1"));
  // R1 claims point 1, which all three robots have as a park point. The claim is noted for R2 and
  // R3 but not for R1 itself, and the charge lists stay empty because point 1 is nobody's charge
  // point.
  claim("R1", 1);
  EXPECT_EQ(d.m_topology.parkPointShares, (Shares{{"R2", {1}}, {"R3", {1}}}));
  EXPECT_TRUE(d.m_topology.chargePointShares.empty());
  // A reload takes the new tags' owners.
  reload(site("R3:1", "R1:1,R3:1"));
  // R1 no longer has point 1 but can still claim it. Owners left over from the first scene would
  // make R2 appear here again.
  claim("R1", 1);
  EXPECT_EQ(d.m_topology.parkPointShares, (Shares{{"R3", {1}}}));
  claim("R3", 2);
  EXPECT_EQ(d.m_topology.chargePointShares, (Shares{{"R1", {2}}}));
}

// Records the claim in the share lists of every other robot whose park or
// charge points hold the point, found by a scan of every robot: the
// reference for the owners' index.
void scanSharePoint(const VyrDispatcher& d, const std::string& robotName, int32_t pointId,
                    std::map<std::string, std::vector<int32_t>>& parkShares,
                    std::map<std::string, std::vector<int32_t>>& chargeShares) {
  for (const auto& entry : d.m_robots) {
    // The claiming robot gets no entry for its own claim.
    if (entry.first == robotName) continue;
    // A point can be both a park and a charge point of one robot and then goes into both lists.
    // push_back keeps repeated claims as repeated entries.
    if (entry.second.parkPoints.count(pointId)) parkShares[entry.first].push_back(pointId);
    if (entry.second.chargePoints.count(pointId)) chargeShares[entry.first].push_back(pointId);
  }
}

// Compares addRobotSharePoint(), which uses the index, with the plain scan above on random point
// sets and claims, so that a shortcut in the index can't change the result unnoticed.
TEST(SharePointTest, OwnersIndexGivesTheShareListsOfAScanOfEveryRobot) {
  DispatcherHarness h;
  GridSite grid;
  grid.robots = 12;
  grid.pointsPerMap = 30;
  std::string error;
  ASSERT_TRUE(h.setScene(gridSiteArchive(grid), error)) << error;
  h.startPhase();
  VyrDispatcher& d = h.dispatcher();
  ASSERT_EQ(d.m_robots.size(), 12u);
  // The fixed seed makes a failing round come back with the same numbers on the next run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int32_t> point(-1, 40);  // ids on no map too
  std::uniform_int_distribution<int> robot(0, 12);       // 12: a name of no robot
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (auto& entry : d.m_robots) {
      entry.second.parkPoints.clear();
      entry.second.chargePoints.clear();
      // Gives 0 to 6 draws per robot. Rounds 0, 7 and 14 leave every robot without points, which
      // covers the empty index; a number drawn twice is stored once, since these are sets.
      for (int i = round % 7; i > 0; --i) {
        entry.second.parkPoints.insert(point(random));
        entry.second.chargePoints.insert(point(random));
      }
    }
    // The sets were changed directly, behind the index's back. Without building it again, the
    // claims below would be answered from the previous round's owners.
    d.indexSharePoints();
    d.m_topology.parkPointShares.clear();
    d.m_topology.chargePointShares.clear();
    std::map<std::string, std::vector<int32_t>> parkShares;
    std::map<std::string, std::vector<int32_t>> chargeShares;
    // The ids run from -1 to 40, which is 42 values, so 60 claims must repeat at least 18 times.
    // That tests repeated entries in the share lists too.
    for (int claim = 0; claim < 60; ++claim) {
      const std::string name = gridRobotId(robot(random));
      const int32_t id = point(random);
      // Name and id are drawn once and given to both sides; drawing inside the calls would compare
      // two different claims.
      d.addRobotSharePoint(name, id);
      scanSharePoint(d, name, id, parkShares, chargeShares);
    }
    // The lists are vectors, so the order of the claims has to match as well as their content.
    EXPECT_EQ(d.m_topology.parkPointShares, parkShares);
    EXPECT_EQ(d.m_topology.chargePointShares, chargeShares);
  }
}

TEST_F(SceneModelTest, MissingPointsLiftPointsAndDoorPathsRaiseErrorsThatKeepTheirFirstTextUntilFixed) {
  // With fixed false, the robots get no tags, L1 gets a single switch point with an empty name, L2
  // gets none and D1 has no path. With fixed true, every one of these gaps is filled.
  auto site = [](const std::vector<std::string>& robots, bool fixed) {
    SiteBuilder b;
    b.group("G", robots);
    for (const auto& r : robots) {
      b.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", smallMap("m1"));
      if (fixed) b.pointTag("A", "LM1", "parkPoint", r + ":1").pointTag("A", "LM2", "chargePoint", r + ":1");
    }
    b.lift("L1", fixed ? std::vector<std::string>{"SM9"} : std::vector<std::string>{""});
    b.lift("L2", fixed ? std::vector<std::string>{"SM8"} : std::vector<std::string>{});
    b.door("D1", fixed ? std::vector<std::string>{"LM1-LM2"} : std::vector<std::string>{});
    return b;
  };
  load(site({"R1"}, false));
  EXPECT_EQ(raisedErrorText(52101), "R1, have no charge point in map.");
  EXPECT_EQ(raisedErrorText(52103), "R1, have no park point in map.");
  // Both lifts are named: a list holding just an empty name counts as no switch point, like an
  // empty list. Each name is followed by a comma, the last one too.
  EXPECT_EQ(raisedErrorText(52111), "lifts have no sm points: L1,L2,");
  EXPECT_EQ(raisedErrorText(52112), "door have no path: D1,");

  // R2 now lacks its points as well, but the errors are already raised and keep the text of the
  // first time, naming R1 alone.
  reload(site({"R1", "R2"}, false));
  EXPECT_EQ(raisedErrorText(52101), "R1, have no charge point in map.");
  EXPECT_EQ(raisedErrorText(52103), "R1, have no park point in map.");

  reload(site({"R1", "R2"}, true));
  for (uint16_t code : {52101, 52103, 52111, 52112}) EXPECT_EQ(raisedErrorText(code), "<none>") << code;
}

TEST_F(SceneModelTest, ReloadKeepsTheRobotsThatStayAndFreesEveryBlockGroup) {
  auto site = [](const std::vector<std::string>& robots) {
    SiteBuilder b;
    b.group("G", robots).blockGroup("BG", {"LM1-LM2"}).lift("L1", {"SM9"}).door("D1", {"LM1-LM2"});
    for (const auto& r : robots) b.robotModel(r, robotModelJson("circle")).robotMap("A", r, "m1.smap", smallMap("m1"));
    return b;
  };
  load(site({"R1", "R2"}));
  VyrDispatcher& d = h.dispatcher();
  // From here on the test sets state that no scene contains. After the reload, what still has
  // these values was kept, and what lost them was built anew or reset.
  h.robot("R1").curOrderId = "o1";
  h.robot("R1").nextOrderId = "o2";
  h.robot("R1").paused = true;
  d.m_block_group_owner["BG"] = "R1";
  d.m_lifts["L1"].status.set_lift_current_area("A");
  d.m_topology.parkPointShares["R1"] = {1};

  reload(site({"R1"}));
  EXPECT_EQ(robotNames(), std::set<std::string>{"R1"});
  EXPECT_EQ(h.log.containing("[R2][removed|R2]").size(), 1u);
  // Refers to the robot stored inside m_robots. The last reload below empties that map, so r1 must
  // not be used after it.
  const Robot& r1 = h.robot("R1");
  EXPECT_EQ(r1.curOrderId, "o1");
  EXPECT_EQ(r1.nextOrderId, "o2");
  EXPECT_TRUE(r1.paused);
  // The back pointer must still lead to the robot in m_robots after the reload, even if the robot
  // was moved or copied on the way.
  EXPECT_EQ(r1.blockDispatcher.robot, &r1);
  // The group is freed although its owner R1 is still there, so ownership does not outlive a
  // reload even for a robot that keeps its orders.
  EXPECT_EQ(d.m_block_group_owner.at("BG"), "");
  // The lift's reported status stays, unlike the share lists, which the next check expects to be
  // empty.
  EXPECT_EQ(d.m_lifts["L1"].status.lift_current_area(), "A");
  EXPECT_TRUE(d.m_topology.parkPointShares.empty());
  EXPECT_TRUE(d.m_mapf_init_pending);

  // An empty scene empties the site model and clears the site errors.
  reload(SiteBuilder());
  EXPECT_TRUE(d.m_robots.empty());
  EXPECT_TRUE(d.m_lifts.empty());
  EXPECT_TRUE(d.m_doors.empty());
  EXPECT_TRUE(d.m_topology.groups.empty());
  EXPECT_TRUE(d.m_block_group_owner.empty());
}

}  // namespace
}  // namespace dispatcher_test
