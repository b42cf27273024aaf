// The site of the robot-position and task-dispatcher tests.
#include "support/traffic_site.h"

#include <cmath>

namespace dispatcher_test {

namespace {

// The point `length` metres from (x, y) in direction `degrees`.
std::pair<double, double> ahead(double x, double y, double degrees, double length) {
  // std::cos and std::sin take radians. For example, ahead(6, 0, -8, 3) gives about (8.971,
  // -0.418), which is 6 + 3 * 0.9903 and 0 - 3 * 0.1392.
  const double a = degrees * 3.141592653589793 / 180.0;
  return {x + length * std::cos(a), y + length * std::sin(a)};
}

// The rows at y = 0, 10, 20, 30 and 40 are five networks with no road between them, so a test can
// use one row without opening a route into another.
std::string areaAMap() {
  const auto lm4 = ahead(6, 0, 12, 3);
  const auto lm10 = ahead(6, 0, 8, 3);
  const auto sm11 = ahead(6, 0, -8, 3);
  MapBuilder map("m1");
  map.point("LM1", 0, 0).point("LM2", 3, 0, "Bin-3").point("LM3", 6, 0);
  map.point("LM4", lm4.first, lm4.second).point("LM10", lm10.first, lm10.second).point("SM11", sm11.first, sm11.second);
  map.road("LM1", "LM2").road("LM2", "LM3").road("LM3", "LM4").road("LM3", "LM10").road("LM3", "SM11");
  map.bin("Bin-3", "LM3");

  map.point("LM5", 0, 10).point("LM6", 3, 10).point("LM7", 6, 10).point("LM8", 9, 10).point("LM9", 6, 12.5);
  map.road("LM5", "LM6").road("LM6", "LM7").road("LM7", "LM8");
  // A curve is given once for each direction, and the way back lists the control points in reverse
  // order so that both directions have the same shape. The arcs further down need no swap, as both
  // their points are (2, 42).
  map.curve("BezierPath", "LM6", "LM9", {3.5, 11.5}, {4.5, 12.5}).curve("BezierPath", "LM9", "LM6", {4.5, 12.5}, {3.5, 11.5});
  map.curve("BezierPath", "LM9", "LM8", {7.5, 12.5}, {8.5, 11.5}).curve("BezierPath", "LM8", "LM9", {8.5, 11.5}, {7.5, 12.5});

  map.point("LM20", 0, 20).point("LM21", 9, 20).point("LM22", 21.5, 20).point("LM23", 30, 20);
  map.road("LM20", "LM21").road("LM21", "LM22");

  map.point("LM32", -2, 30).point("LM30", 0, 30, "Dock").point("CP31", 2.05, 30);
  map.road("LM32", "LM30").road("LM30", "CP31");

  map.point("LM40", 0, 40).point("LM41", 4, 40);
  map.curve("ArcPath", "LM40", "LM41", {2, 42}, {2, 42}).curve("ArcPath", "LM41", "LM40", {2, 42}, {2, 42});
  return map.text();
}

// SM11 comes from the same call of ahead() as in area A, so the switch point has equal coordinates
// on both maps. LM12 takes over its y, which keeps the road level.
std::string areaBMap() {
  const auto sm11 = ahead(6, 0, -8, 3);
  return MapBuilder("m2").point("SM11", sm11.first, sm11.second).point("LM12", 13, sm11.second).road("SM11", "LM12").text();
}

}  // namespace

std::vector<char> trafficSiteArchive() {
  SiteBuilder site;
  site.group("G", {"R1", "R2"});
  const std::string a = areaAMap();
  const std::string b = areaBMap();
  for (const char* r : {"R1", "R2"}) {
    site.robotModel(r, robotModelJson("circle", 0, 0, 0, 0.4)).robotMap("A", r, "m1.smap", a).robotMap("B", r, "m2.smap", b);
  }
  // The rectangle covers x from 1 to 2, between LM1 at 0 and LM2 at 3, so the edge crosses it
  // while both end points stay outside.
  site.region("A", "MutexRegion", "Mutex-1", {{1, -1}, {2, -1}, {2, 1}, {1, 1}});
  return site.archive();
}

void TrafficSiteTest::SetUp() {
  std::string error;
  ASSERT_TRUE(h.setScene(trafficSiteArchive(), error)) << error;
  h.startPhase();
  ASSERT_EQ(h.dispatcher().m_topology.groups.count("G"), 1u);
  robot().currentMap = "A";
}

void TrafficSiteTest::report(const RobotStatusBuilder& status) {
  robot().status = status.build();
  robot().updateRobotToPoPos();
}

// The network position is not worked out from x and y, so the caller must pass values that agree.
// It is given as source, target and fraction of the edge: {2, 1, 1.0} is at LM1, come from LM2.
void TrafficSiteTest::placeAt(double x, double y, const qlm::algorithm::TopoPos& position) {
  robot().x = x;
  robot().y = y;
  robot().topoPositions = {position};
  robot().stationary = true;
}

RobotOrder& TrafficSiteTest::giveOrder(const Block& block) {
  nlohmann::json request = {{"id", "o1"}, {"blocks", {{{"blockId", block.blockId}, {"location", block.location}}}}};
  OrderManager& orders = h.dispatcher().m_order_manager;
  orders.addOrder(request, ChargeType::NORMAL);
  RobotOrder& order = *orders.getOrder("o1");
  // The request carries just the id and the location, so the full block replaces the one made from
  // it; otherwise the operation and the recognize value would be lost.
  order.blocks[block.blockId] = block;
  order.currentBlockIndex = 0;
  robot().curOrderId = "o1";
  return order;
}

Block TrafficSiteTest::blockAt(const std::string& location, const std::string& operation) {
  Block block;
  block.blockId = "b1";
  block.location = location;
  block.operation = operation;
  return block;
}

RobotMoveTask TrafficSiteTest::edgeTask(int32_t source, int32_t target) {
  RobotMoveTask t;
  t.source_point_id = source;
  t.target_point_id = target;
  robot().getLandmarkName(source, t.source_id);
  robot().getLandmarkName(target, t.id);
  t.operation = "Wait";
  t.editOperationArgs() = nlohmann::json::object();
  const qlm::algorithm::CubicBezier* curve = robot().edgeCurve(source, target);
  t.remaining_length = curve ? curve->getTotalLength() : 0.0;
  return t;
}

std::vector<RobotMoveTask> TrafficSiteTest::routeTasks(const std::vector<int32_t>& points) {
  std::vector<RobotMoveTask> tasks;
  // {1, 2, 3} makes the tasks 1-2 and 2-3; an empty list or a single point makes none.
  for (size_t i = 1; i < points.size(); ++i) tasks.push_back(edgeTask(points[i - 1], points[i]));
  return tasks;
}

std::vector<std::pair<int32_t, int32_t>> TrafficSiteTest::edgesOf(const std::vector<RobotMoveTask>& tasks) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const auto& t : tasks) out.push_back({t.source_point_id, t.target_point_id});
  return out;
}

}  // namespace dispatcher_test
