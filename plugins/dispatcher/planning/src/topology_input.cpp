// Conversion of plain map records into the topology's tables.
#include "planning/topology_input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/logger/logger.h"

namespace qlm {
namespace algorithm {

namespace {

// Turns one map's plain records into landmark, path and bin tables keyed by id, id pair and bin
// name. buildMapTables drives the rest: landmarkIdFromName supplies the keys, curveTypeFromClass
// decides which curves are kept, and buildCurve fills and computes each one. A bad point name or
// an oversized map refuses the whole map, while a bad curve is only left out.
const char* const TAG_MAP_INPUT = "mapInput";
const char* const ARG_CURVE_SKIPPED = "curve skipped";

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

bool landmarkIdFromName(const std::string& name, int32_t& id) {
  if (name.size() < 3) return false;
  // The first two characters are skipped unchecked and the rest must be digits: "SM3" gives 3,
  // "LM-1" fails.
  const std::string digits = name.substr(2);
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  const long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || v > std::numeric_limits<int32_t>::max()) return false;
  id = static_cast<int32_t>(v);
  return true;
}

bool curveTypeFromClass(const std::string& className, int32_t& type) {
  static const std::map<std::string, int32_t> kinds = {
      {"BezierPath", CubicBezier::TYPE_BEZIER},
      {"ArcPath", CubicBezier::TYPE_ARC},
      {"StraightPath", CubicBezier::TYPE_STRAIGHT},
      {"DegenerateBezier", CubicBezier::TYPE_DEGENERATE},
  };
  auto it = kinds.find(className);
  if (it == kinds.end()) return false;
  type = it->second;
  return true;
}

std::string mapBaseName(const std::string& fileName) {
  // Cuts five characters whatever they are: "floorA.smap" gives "floorA".
  return fileName.size() <= 5 ? std::string() : fileName.substr(0, fileName.size() - 5);
}

CubicBezier buildCurve(const CurveInput& in, const std::string& area) {
  CubicBezier curve;
  // An unknown class leaves the curve's default type; buildMapTables filters those out beforehand.
  curveTypeFromClass(in.className, curve.type);
  curve.start = in.start;
  curve.end = in.end;
  if (curve.type == CubicBezier::TYPE_ARC) {
    curve.arcPoint = in.control1;
  } else if (curve.type != CubicBezier::TYPE_STRAIGHT) {
    curve.control1 = in.control1;
    curve.control2 = in.control2;
  }
  curve.length = in.length;
  curve.backward = in.backward;
  curve.holdDir = in.holdDir;
  curve.density = 1000.0;
  curve.name = in.name;
  curve.areaName = area;
  curve.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  return curve;
}

bool buildMapTables(const std::string& area, const MapInput& map, MapTables& tables, std::string& error) {
  // Emptied before the checks, so a refused map never leaves an earlier map's entries, though
  // landmarks read before a bad name remain.
  tables = MapTables{};
  if (map.points.size() > MAX_MAP_POINTS || map.curves.size() > MAX_MAP_CURVES) {
    error = "map " + map.fileName + " has too many points or curves";
    return false;
  }
  for (const auto& p : map.points) {
    Landmark lm;
    if (!landmarkIdFromName(p.name, lm.id)) {
      error = "point name without id in map " + map.fileName + ": " + p.name;
      return false;
    }
    lm.label = p.label;
    lm.name = p.name;
    lm.area = area;
    lm.x = p.pos.x;
    lm.y = p.pos.y;
    lm.dir = p.dir;
    lm.ignoreDir = p.ignoreDir;
    lm.switchMap = p.name.compare(0, 2, "SM") == 0;
    // The key is the number alone and emplace keeps the first entry, so "AP1" after "LM1" is
    // dropped.
    tables.landmarks.emplace(lm.id, lm);
  }
  for (const auto& c : map.curves) {
    int32_t type = 0;
    if (c.broken || !curveTypeFromClass(c.className, type)) continue;
    PathKey key;
    if (!landmarkIdFromName(c.startName, key.first) || !landmarkIdFromName(c.endName, key.second)) {
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_CURVE_SKIPPED, map.fileName, c.name, c.startName, c.endName);
      continue;
    }
    // All four points are checked, even for a straight curve, which uses no control points.
    if (!finite(c.start) || !finite(c.end) || !finite(c.control1) || !finite(c.control2)) {
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_CURVE_SKIPPED, map.fileName, c.name, "non-finite coordinates");
      continue;
    }
    CubicBezier curve = buildCurve(c, area);
    curve.startId = key.first;
    curve.endId = key.second;
    // A second curve with the same start and end ids is dropped; the opposite direction has its
    // own key.
    tables.paths.emplace(key, std::move(curve));
  }
  for (const auto& b : map.bins) tables.bins.emplace(b.name, b);
  error.clear();
  return true;
}

}  // namespace algorithm
}  // namespace qlm
