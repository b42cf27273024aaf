// The site of the door, lift and device-service tests.
#include "support/device_site.h"

#include "vyr/device_status.pb.h"

namespace dispatcher_test {

// Builds a two-map site with doors and lifts and gives a fixture that feeds device statuses to the
// dispatcher. SetUp() stores the archive and starts the phase, and this has to come first because
// id(), and route() through it, look names up in the loaded topology. The report methods publish
// one status over the fake fleet and at once run the status intake, without a whole pass. What the
// dispatcher then asks of the devices gathers in the harness's recorders until takeCalls() empties
// them.
std::vector<char> deviceSiteArchive(bool simulatedDevices) {
  MapBuilder a("m1");
  a.point("LM1", 0, 0).point("LM2", 3, 0).point("LM3", 6, 0).point("LM4", 9, 0).point("LM5", 12, 0).point("SM6", 15, 0);
  a.road("LM1", "LM2").road("LM2", "LM3").road("LM3", "LM4").road("LM4", "LM5").road("LM5", "SM6");
  a.point("LM10", 0, 10).point("LM11", 10, 10).point("LM12", 15, 10);
  a.road("LM10", "LM11").road("LM11", "LM12");
  MapBuilder b("m2");
  b.point("SM6", 15, 0).point("LM7", 18, 0).point("LM8", 21, 0);
  b.road("SM6", "LM7").road("LM7", "LM8");

  SiteBuilder site;
  site.group("G", {"R1", "R2"});
  for (const char* r : {"R1", "R2"}) {
    site.robotModel(r, robotModelJson("circle", 0, 0, 0, 0.4))
        .robotMap("A", r, "m1.smap", a.text())
        .robotMap("B", r, "m2.smap", b.text());
  }
  site.region("A", "AvoidObsRegion", "Avoid-1", {{-1, 8}, {16, 8}, {16, 12}, {-1, 12}}, "R1:1,R2:0");
  site.door("D1", {"LM3-LM4"});
  site.lift("L1", {"SM6"}, nlohmann::json::array({boolProperty("door", true)}));
  if (simulatedDevices) {
    site.door("D2", {"LM7-LM8"}, nlohmann::json::array({boolProperty("simulate", true)}));
    site.lift("L2", {"SM6"}, nlohmann::json::array({boolProperty("simulate", true), boolProperty("door", false)}));
  }
  return site.archive();
}

void DeviceSiteTest::SetUp() {
  std::string error;
  ASSERT_TRUE(h.setScene(deviceSiteArchive(), error)) << error;
  h.startPhase();
  // A fatal assertion ends SetUp() here, so a site that loaded incompletely shows as a wrong count
  // and not as a later lookup exception.
  ASSERT_EQ(h.dispatcher().m_topology.groups.count("G"), 1u);
  ASSERT_EQ(h.dispatcher().m_doors.size(), 2u);
  ASSERT_EQ(h.dispatcher().m_lifts.size(), 2u);
  // No robot status has been published yet, so the current map is set by hand.
  for (const char* r : {"R1", "R2"}) h.robot(r).currentMap = "A";
}

int32_t DeviceSiteTest::id(const std::string& point) {
  return h.dispatcher().m_topology.groups.at("G").nameIds.at(point);
}

// The points LM1, LM2, LM3 give the two steps "LM1>LM2" and "LM2>LM3"; fewer than two points give
// an empty route. The length is not taken from the map: the default fits the 3 m edges, while
// LM10-LM11 is 10 m long.
std::vector<RobotMoveTask> DeviceSiteTest::route(const std::vector<std::string>& points, double length) {
  std::vector<RobotMoveTask> tasks;
  for (size_t i = 1; i < points.size(); ++i) {
    RobotMoveTask t;
    t.source_id = points[i - 1];
    t.id = points[i];
    t.source_point_id = id(points[i - 1]);
    t.target_point_id = id(points[i]);
    t.task_id = points[i - 1] + ">" + points[i];
    t.remaining_length = length;
    tasks.push_back(t);
  }
  return tasks;
}

void DeviceSiteTest::reportDoor(const std::string& name, bool open) {
  qlm::protocol::vyr::Message_DoorsStatus doors;
  auto* d = doors.add_doors();
  d->set_name(name);
  d->set_door_status(open);
  // In place follows the open flag, so a door reported closed is also reported as not in place.
  d->set_in_place(open);
  d->set_connected(true);
  h.fleet.publishDoorStatuses(doors);
  h.dispatcher().updateRobotStatus();
}

void DeviceSiteTest::reportLift(const std::string& name, const std::string& area, uint32_t state,
                                const std::string& doorStatus) {
  qlm::protocol::vyr::Message_LiftsStatus lifts;
  auto* l = lifts.add_lifts();
  l->set_name(name);
  l->set_lift_current_area(area);
  l->set_lift_state(state);
  l->set_doorstatus(doorStatus);
  l->set_connection_status(1);
  l->set_available(true);
  h.fleet.publishLiftStatuses(lifts);
  h.dispatcher().updateRobotStatus();
}

// Calls are grouped by recorder, so the order in time between two recorders is lost.
std::vector<std::string> DeviceSiteTest::takeCalls() {
  std::vector<std::string> out;
  for (CallRecorder* r : {&h.proxy, &h.simDoor, &h.simLift}) {
    for (const auto& call : r->calls()) out.push_back(r->originalName() + ":" + call);
    r->clear();
  }
  return out;
}

}  // namespace dispatcher_test
