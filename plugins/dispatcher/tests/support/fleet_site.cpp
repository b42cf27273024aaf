// The generated fleet in mixed states (see fleet_site.h).
#include "support/fleet_site.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "support/site_builder.h"

namespace dispatcher_test {

namespace {

// Loads a generated square grid and puts each robot on it into a drawn state: place, heading, map,
// avoidance and a short route in its executor. loadFleetSite() must run first, since
// scatterFleet() looks up robots and points that the site defines. One random generator feeds all
// draws in a fixed order, so adding, dropping or moving a draw changes the states that follow it.
// Grid points are numbered row by row, and that index links names, coordinates and neighbours.
constexpr double kPi = 3.14159265358979323846;
const char* const kArea = "Area1";

// Grid points of the regions' corners: a region covers the square of cells
// from (column, row) on, `cells` wide.
struct RegionPlace {
  int column;
  int row;
  int cells;
};
// The furthest corner is column 19 (17 + 2), which just fits the default grid of 20 columns; a
// smaller grid leaves some regions partly outside.
const RegionPlace kRegions[] = {{2, 2, 2}, {9, 4, 1}, {14, 12, 3}, {4, 15, 2}, {10, 10, 1}, {17, 1, 2}};

// The grid's neighbours of point `index`.
std::vector<int> neighbours(const FleetSite& site, int index) {
  // On 20 columns, point 0 has the neighbours 1 and 20, and point 19 has 18 and 39; the column
  // tests keep a row's end from joining the next row's start.
  const int points = site.columns * site.columns;
  std::vector<int> out;
  if (index % site.columns > 0) out.push_back(index - 1);
  if (index % site.columns + 1 < site.columns) out.push_back(index + 1);
  if (index >= site.columns) out.push_back(index - site.columns);
  if (index + site.columns < points) out.push_back(index + site.columns);
  return out;
}

void addRegions(DispatcherHarness& h, const FleetSite& site) {
  auto& topology = h.dispatcher().m_topology;
  // Scattering the same loaded fleet again keeps the regions, groups and owner already there.
  if (!topology.mutexRegions.empty()) return;
  int n = 0;
  for (const RegionPlace& place : kRegions) {
    // The margin of 0.5 puts the border points inside: the first region at spacing 2 runs from 3.5
    // to 8.5 and holds the points at 4, 6 and 8.
    const double x0 = place.column * site.spacing - 0.5;
    const double y0 = place.row * site.spacing - 0.5;
    const double x1 = (place.column + place.cells) * site.spacing + 0.5;
    const double y1 = (place.row + place.cells) * site.spacing + 0.5;
    const std::string region = "MR-" + std::to_string(++n);
    topology.mutexRegions[region] = {kArea, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    // A group of the region alone, and one of a landmark beside it then the
    // region.
    topology.blockGroups["BG-" + std::to_string(n)] = {region};
    // This is the point one row past the region, in its first column: (2 + 2 + 1) * 20 + 2 = 102
    // for the first region. The modulo below keeps the index on smaller grids.
    const int beside = (place.row + place.cells + 1) * site.columns + place.column;
    topology.blockGroups["BG-" + std::to_string(n) + "L"] = {gridPointName(0, beside % (site.columns * site.columns)),
                                                             region};
  }
  // Another system holds the landmark group of the third region.
  h.dispatcher().m_block_group_owner["BG-3L"] = "WMS";
}

}  // namespace

bool loadFleetSite(DispatcherHarness& h, const FleetSite& site, std::string& error) {
  GridSite grid;
  grid.robots = site.robots;
  grid.pointsPerMap = site.columns * site.columns;
  grid.spacing = site.spacing;
  if (!h.setScene(gridSiteArchive(grid), error)) return false;
  // The dispatcher takes the scene in here, so the robots can be looked up afterwards.
  h.startPhase();
  return true;
}

RobotMoveTask gridEdgeTask(const Robot& robot, int from, int to) {
  RobotMoveTask t;
  t.source_id = gridPointName(0, from);
  t.id = gridPointName(0, to);
  robot.getIdByLm(t.source_id, t.source_point_id);
  robot.getIdByLm(t.id, t.target_point_id);
  t.operation = "Wait";
  t.editOperationArgs() = nlohmann::json::object();
  const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(t.source_point_id, t.target_point_id);
  // Two points without an edge between them give a length of 0.
  t.remaining_length = curve ? curve->getTotalLength() : 0.0;
  return t;
}

void scatterFleet(DispatcherHarness& h, const FleetSite& site, uint32_t seed) {
  addRegions(h, site);
  std::mt19937 random(seed);
  // Yields 0 to below - 1, so `below` must be at least 1.
  auto draw = [&](int below) { return std::uniform_int_distribution<int>(0, below - 1)(random); };
  std::vector<int> points(static_cast<size_t>(site.columns * site.columns));
  for (size_t i = 0; i < points.size(); ++i) points[i] = static_cast<int>(i);
  std::shuffle(points.begin(), points.end(), random);

  for (int r = 0; r < site.robots; ++r) {
    Robot& robot = h.robot(gridRobotId(r));
    // The points are shuffled without repeats, so robots share a point only when there are more
    // robots than points.
    const int start = points[static_cast<size_t>(r) % points.size()];
    robot.taskExcutor.reset();
    robot.taskExcutor.m_last_out_list.clear();
    robot.dispatchable = draw(10) == 0 ? kIgnored : kDispatchable;
    robot.currentMap = draw(20) == 0 ? "Area9" : kArea;
    robot.x = (start % site.columns) * site.spacing;
    robot.y = (start / site.columns) * site.spacing;
    // Eight headings in steps of 45 degrees, from -pi up to 3/4 pi.
    robot.theta = draw(8) * kPi / 4.0 - kPi;
    robot.stationary = true;
    robot.avoiding = draw(8) == 0;
    robot.avoidMap = kArea;
    robot.avoidCenterX = robot.x;
    robot.avoidCenterY = robot.y;
    robot.avoidRadius = 0.5 + draw(4) * 0.5;

    // A random walk of a few edges without turning back.
    std::vector<int> walk{start};
    // From 0 to 7 edges; 0 leaves the robot with an empty route.
    const int edges = draw(8);
    for (int e = 0; e < edges; ++e) {
      std::vector<int> next = neighbours(site, walk.back());
      // Even a corner has two neighbours, so one is left to draw from after the point just left is
      // removed. The walk can still come back to a point round a loop.
      if (walk.size() > 1) next.erase(std::remove(next.begin(), next.end(), walk[walk.size() - 2]), next.end());
      walk.push_back(next[static_cast<size_t>(draw(static_cast<int>(next.size())))]);
    }
    int32_t startId = -1;
    robot.getIdByLm(gridPointName(0, start), startId);
    // A robot without a route has its start as both ends of its position.
    int32_t nextId = startId;
    if (walk.size() > 1) robot.getIdByLm(gridPointName(0, walk[1]), nextId);
    robot.topoPositions = {{startId, nextId, 0.0}};
    std::vector<RobotMoveTask> route;
    for (size_t i = 1; i < walk.size(); ++i) route.push_back(gridEdgeTask(robot, walk[i - 1], walk[i]));
    robot.taskExcutor.updateRobotDetailTask(route);
    robot.taskExcutor.runDetailTask();
    // Half of them were sent their window in the pass before.
    if (draw(2) == 0) robot.taskExcutor.m_last_out_list = robot.taskExcutor.m_out_list;
  }
}

}  // namespace dispatcher_test
