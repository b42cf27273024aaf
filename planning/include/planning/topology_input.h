// Plain input records of the road network and their conversion into the
// tables that AstarTopology::insert takes.
//
// How the dispatcher fills them at every scene load:
// - For each area of the scene and each map entry of the area, one MapInput
//   from the map's JSON: `fileName` the map's name; `points` from its
//   advanced points (instance name, the "label" property, position, dir,
//   ignore_dir); `curves` from its advanced curves (class name, instance
//   name, instance names and positions of the start and end points, control
//   point 1 and 2, and the properties "broken" (bool true or the text
//   "true"/"True"/"TRUE"), "length", "direction" (1 = backward) and
//   "holdDir"); `bins` from its bin locations (bin name, point name, bin
//   tasks by name).
// - buildMapTables(area, map, tables, error, budget) turns one map into
//   paths, landmarks and bins; on false the dispatcher raises its map-data
//   error and skips that map. When the map's points stopped at a name
//   without id (tables.pointsStopped), it raises the same error with that
//   text and keeps what was read. One SampleBudget is passed to every call
//   of one scene load, so that the scene's curve samples are bounded as a
//   whole.
//   Then AstarTopology::insert(group, robot, area,
//   mapBaseName(map.fileName), tables.paths, tables.landmarks, tables.bins),
//   or insertRobot when the group already holds the area.
// - Scene areas of class "MutexRegion" and "AvoidObsRegion" go into
//   AstarTopology::mutexRegions / avoidObsRegions as name -> Region (the
//   area's name and its polygon); scene block groups into blockGroups as
//   name -> member names; area names in scene order into areas. Then init().
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/topo_types.h"

namespace qlm {
namespace algorithm {

// Upper bounds of one map, checked before anything is sampled.
constexpr size_t MAX_MAP_POINTS = 100000;
constexpr size_t MAX_MAP_CURVES = 100000;
// Upper bounds of the curve samples of one map and of all maps of one scene
// load. A sample costs about 80 bytes in a built topology (six lists per
// curve and the spatial index), so the bounds keep a map's network under
// about 400 MB and a scene's under about 800 MB; a 10,000-landmark grid of
// 1 m two-way curves has about 4,000,000 samples.
constexpr size_t MAX_MAP_SAMPLES = 5000000;
constexpr size_t MAX_SCENE_SAMPLES = 10000000;

// An advanced point of a map.
struct PointInput {
  std::string name;   // instance name, e.g. "LM12": two-letter class prefix and the id
  std::string label;  // the "label" property, may be empty
  Point pos;
  double dir = 0.0;
  bool ignoreDir = false;
};

// An advanced curve of a map.
struct CurveInput {
  std::string name;       // instance name
  std::string className;  // "BezierPath", "ArcPath", "StraightPath" or "DegenerateBezier"; others are skipped
  std::string startName;  // instance name of the start point
  std::string endName;    // instance name of the end point
  Point start;
  Point end;
  Point control1;  // for "ArcPath" the point the arc passes through
  Point control2;
  bool broken = false;
  double length = -99.0;
  bool backward = false;
  double holdDir = 999.0;
};

// One map of one area.
struct MapInput {
  std::string fileName;  // e.g. "floor1.smap"
  std::vector<PointInput> points;
  std::vector<CurveInput> curves;
  std::vector<BinLocation> bins;
};

// The three tables AstarTopology::insert takes. The curves are shared with
// every group topology they are inserted into.
struct MapTables {
  std::map<PathKey, SharedCurve> paths;
  std::map<int32_t, Landmark> landmarks;
  std::unordered_map<std::string, BinLocation> bins;
  // Set when the reading of the map's points stopped at a point name that
  // carries no id, naming the map and the point ("point name without id in
  // map floor1.smap: AB"): the points before it are in `landmarks`, the
  // points from it on are not; the curves and bins are all read. Empty when
  // every point was read.
  std::string pointsStopped;
};

// The id in a point name: the number after the two-letter class prefix
// ("LM12" -> 12). False for names shorter than 3 characters and for names
// whose rest is not a non-negative 32-bit number.
bool landmarkIdFromName(const std::string& name, int32_t& id);

// The curve kind of a curve class name; false for any other class.
bool curveTypeFromClass(const std::string& className, int32_t& type);

// The map's file name without its last 5 characters (".smap"); empty for
// names of 5 characters or fewer.
std::string mapBaseName(const std::string& fileName);

// The sampled curve of a curve of a known class (density 1000, 1000 samples
// at most), tagged with its area; ids are not set.
CubicBezier buildCurve(const CurveInput& curve, const std::string& area);

// Curve samples counted over the maps of one scene load.
struct SampleBudget {
  size_t mapLimit = MAX_MAP_SAMPLES;
  size_t sceneLimit = MAX_SCENE_SAMPLES;
  size_t sceneUsed = 0;  // samples of the maps converted so far
};

// Converts one map. Broken curves and curves of other classes are left out;
// curves with unusable end-point names or non-finite coordinates and points
// with non-finite coordinates are left out with a warning line; a point
// whose id an earlier point of the map already has is left out with a
// warning line naming both. A point name that carries no id ends the
// reading of the map's points there (tables.pointsStopped says so); the map
// is still converted. False with `error` set, and nothing sampled, when the
// map has too many points, curves or curve samples, or when its samples
// would take the scene past its bound. On success the map's samples are
// added to budget.sceneUsed.
bool buildMapTables(const std::string& area, const MapInput& map, MapTables& tables, std::string& error,
                    SampleBudget& budget);
// The same for a map on its own (a budget of its own).
bool buildMapTables(const std::string& area, const MapInput& map, MapTables& tables, std::string& error);

}  // namespace algorithm
}  // namespace qlm
