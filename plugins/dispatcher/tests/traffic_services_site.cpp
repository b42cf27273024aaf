// The site of the traffic-service tests (see traffic_services_site.h).
#include "traffic_services_site.h"

namespace dispatcher_test {

namespace {

// LM6 and LM7, like CP9 and LM13, are 0.5 m apart. Two robots of radius 0.4 need 0.8 m between
// centres, so they cannot stand on both points of such a pair without overlapping.
std::string areaAMap() {
  MapBuilder map("m1");
  map.point("LM1", 0, 0).point("LM2", 4, 0).point("LM3", 8, 0).point("LM4", 12, 0);
  map.point("CP9", 12, 4).point("LM13", 12, 4.5).point("LM5", 8, 4);
  map.point("LM6", 0, 20).point("LM7", 0.5, 20).point("LM8", 4.5, 20);
  map.road("LM1", "LM2").road("LM2", "LM3").road("LM3", "LM4").road("LM4", "CP9").road("CP9", "LM13");
  map.road("LM3", "LM5").road("LM6", "LM7").road("LM7", "LM8");
  return map.text();
}

// CP10 lies 0.3 m from area A's LM1 in plain coordinates but on another map, so a distance between
// them means nothing unless the areas are compared too.
std::string areaBMap() { return MapBuilder("m2").point("CP10", 0, 0.3).point("LM12", 0, 4).road("CP10", "LM12").text(); }

}  // namespace

std::vector<char> trafficServicesSiteArchive() {
  SiteBuilder site;
  site.group("G", {"R1", "R2"});
  const std::string a = areaAMap();
  const std::string b = areaBMap();
  for (const char* r : {"R1", "R2"}) {
    site.robotModel(r, robotModelJson("circle", 0, 0, 0, 0.4)).robotMap("A", r, "m1.smap", a).robotMap("B", r, "m2.smap", b);
  }
  for (const char* p : {"LM1", "LM5", "LM8", "LM13"}) site.pointTag("A", p, "parkPoint", "R1:1");
  for (const char* p : {"LM2", "LM4"}) site.pointTag("A", p, "parkPoint", "R1:1,R2:1");
  site.pointTag("A", "CP9", "chargePoint", "R1:1");
  site.pointTag("B", "CP10", "chargePoint", "R1:1");
  for (const char* p : {"LM2", "LM3", "LM5", "LM6", "LM7", "LM8"}) site.pointTag("A", p, "chargePoint", "R2:1");
  // A 1 m square centred on LM3. All three roads at LM3 cross its border; the one from LM2, for
  // example, enters at x = 7.5.
  site.region("A", "MutexRegion", "Mutex-1", {{7.5, -0.5}, {8.5, -0.5}, {8.5, 0.5}, {7.5, 0.5}});
  // Members are given by name, so "Mutex-1" must match the region added above and "LM1-LM2" a road
  // of area A.
  site.blockGroup("G1", {"LM1-LM2"}).blockGroup("G2", {"LM5"}).blockGroup("G3", {"Mutex-1"});
  return site.archive();
}

// Switches the automatic functions off before the start phase runs. A failed ASSERT here makes
// gtest skip the test body, so tests can rely on group "G" being there when topology() looks it up
// with at().
void TrafficServicesTest::SetUp() {
  std::string error;
  ASSERT_TRUE(h.setScene(trafficServicesSiteArchive(), error)) << error;
  ASSERT_TRUE(h.setParam("AutoCharge", false));
  ASSERT_TRUE(h.setParam("AutoPark", false));
  ASSERT_TRUE(h.setParam("AutoLock", false));
  h.startPhase();
  ASSERT_EQ(d().m_topology.groups.count("G"), 1u);
  ASSERT_EQ(d().m_topology.blockGroups.size(), 3u);
}

void TrafficServicesTest::placeAt(const std::string& robot, const std::string& area, double x, double y,
                                  const qlm::algorithm::TopoPos& position, double theta) {
  Robot& r = h.robot(robot);
  r.currentMap = area;
  r.x = x;
  r.y = y;
  r.theta = theta;
  // Replaces the whole list, so the robot has exactly one position, whatever it had before.
  r.topoPositions = {position};
  r.stationary = true;
}

std::string TrafficServicesTest::callService(const std::string& service, const std::string& request) {
  return h.capture.callService<std::string>("VyrDispatcher", service, request);
}

// `point` and the pose are set independently: the caller must pass the coordinates that belong to
// the point, as they are not looked up here.
RobotStatusBuilder TrafficServicesTest::readyAt(const std::string& robot, const std::string& point, double x,
                                                double y) {
  return RobotStatusBuilder(robot).ready(h.identity(), "m1").atPoint(point).pose(x, y, 0.0);
}

}  // namespace dispatcher_test
