// Shared test support for the topology tests: a small two-area road network
// (straight, Bezier, arc and degenerate edges, a mutex region, block groups)
// loaded the way the dispatcher loads a scene, and a view of the shared log
// capture that these tests read.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "planning/astar_topology.h"
#include "planning/topology_input.h"
#include "support/log_capture.h"

namespace qlm {
namespace algorithm {
namespace test {

// The text and Function attribute of every log line while alive, read from
// the shared log capture.
class LogCapture {
 public:
  struct Line {
    std::string text;
    std::string function;
  };

  // True when some line's text contains `text`.
  bool contains(const std::string& text) const { return !capture_.containing(text).empty(); }
  std::vector<Line> lines() const {
    std::vector<Line> out;
    for (const auto& line : capture_.lines()) out.push_back(Line{line.message, line.function});
    return out;
  }
  void clear() { capture_.clear(); }

 private:
  qlm_test::LogCapture capture_;
};

inline CurveInput straight(const std::string& from, const std::string& to, Point a, Point b) {
  CurveInput c;
  auto idPart = [](const std::string& s) { return s.size() > 2 ? s.substr(2) : s; };
  c.name = idPart(from) + "-" + idPart(to);
  c.className = "StraightPath";
  c.startName = from;
  c.endName = to;
  c.start = a;
  c.end = b;
  return c;
}

inline void twoWay(MapInput& map, const std::string& from, const std::string& to, Point a, Point b) {
  map.curves.push_back(straight(from, to, a, b));
  map.curves.push_back(straight(to, from, b, a));
}

// Area "A" (map "floorA.smap"):
//   LM1 (0,0) "L1" - LM2 (2,0) - LM3 (4,0) - LM7 (6,0) "Dock" - SM12 (8,0), all two-way;
//   LM1 - LM5 (2,-2) - LM3 two-way (a detour); LM3 -> AP8 (4,2) Bezier; AP8 -> LM7 arc;
//   LM3 -> LM4 (4.8,0.5) degenerate Bezier; LM9 (10,10) isolated; a broken and
//   an unknown-class curve that must be left out.
inline MapInput mapA(bool withDetour = true) {
  MapInput m;
  m.fileName = "floorA.smap";
  m.points = {{"LM1", "L1", {0, 0}, 0, false},  {"LM2", "", {2, 0}, 0, false},  {"LM3", "", {4, 0}, 0, false},
              {"LM7", "Dock", {6, 0}, 0, false}, {"AP8", "", {4, 2}, 0, false},  {"LM4", "", {4.8, 0.5}, 0, false},
              {"LM5", "", {2, -2}, 0, false},    {"LM9", "", {10, 10}, 0, false}, {"SM12", "", {8, 0}, 0, false}};
  twoWay(m, "LM1", "LM2", {0, 0}, {2, 0});
  twoWay(m, "LM2", "LM3", {2, 0}, {4, 0});
  twoWay(m, "LM3", "LM7", {4, 0}, {6, 0});
  twoWay(m, "LM7", "SM12", {6, 0}, {8, 0});
  if (withDetour) {
    twoWay(m, "LM1", "LM5", {0, 0}, {2, -2});
    twoWay(m, "LM5", "LM3", {2, -2}, {4, 0});
  }
  CurveInput bezier{"3-8", "BezierPath", "LM3", "AP8", {4, 0}, {4, 2}, {4.5, 0.7}, {4.5, 1.3}};
  CurveInput arc{"8-7", "ArcPath", "AP8", "LM7", {4, 2}, {6, 0}, {6 - std::sqrt(2.0), 2 - std::sqrt(2.0)}, {}};
  CurveInput degenerate{"3-4", "DegenerateBezier", "LM3", "LM4", {4, 0}, {4.8, 0.5}, {4.3, 0}, {4.6, 0.5}};
  CurveInput broken = straight("LM9", "LM1", {10, 10}, {0, 0});
  broken.broken = true;
  CurveInput unknown = straight("LM9", "LM2", {10, 10}, {2, 0});
  unknown.className = "SplinePath";
  m.curves.insert(m.curves.end(), {bezier, arc, degenerate, broken, unknown});
  m.bins = {BinLocation{"Bin1", "LM7", {{"Load", nlohmann::json{{"operation", "JackLoad"}}}}}};
  return m;
}

// Area "B" (map "floorB.smap"): SM12 (0,0) - LM13 (2,0) two-way. SM12 is the
// same landmark id as in area A but in B's own coordinates.
inline MapInput mapB() {
  MapInput m;
  m.fileName = "floorB.smap";
  m.points = {{"SM12", "", {0, 0}, 0, false}, {"LM13", "", {2, 0}, 0, false}};
  twoWay(m, "SM12", "LM13", {0, 0}, {2, 0});
  return m;
}

// Adds an area's map to group "G" for robots R1 and R2, as a scene load does.
inline void insertArea(AstarTopology& topo, const std::string& area, const MapInput& map) {
  topo.areas.push_back(area);
  MapTables tables;
  std::string error;
  if (!buildMapTables(area, map, tables, error)) throw std::runtime_error(error);
  topo.insert("G", "R1", area, mapBaseName(map.fileName), tables.paths, tables.landmarks, tables.bins);
  topo.insertRobot("G", "R2");
}

// Loads the fixture as one scene load: robots R1 and R2 in group "G", the
// mutex region "M1" around LM3 and three block groups.
inline void loadFixture(AstarTopology& topo, bool withDetour = true) {
  topo.clear();
  insertArea(topo, "A", mapA(withDetour));
  insertArea(topo, "B", mapB());
  topo.mutexRegions["M1"] = Region{"A", {{3, -1}, {5, -1}, {5, 1}, {3, 1}}};
  topo.blockGroups["BG1"] = {"M1"};
  topo.blockGroups["BG2"] = {"1-2"};
  topo.blockGroups["BG3"] = {"no-such-block"};
  topo.init();
  // No heuristic noise: the expected routes are exact.
  topo.setNoiseSource([] { return 0; });
}

}  // namespace test
}  // namespace algorithm
}  // namespace qlm
