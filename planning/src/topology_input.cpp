// Conversion of plain map records into the topology's tables.
#include "planning/topology_input.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "utils/logger/logger.h"

namespace qlm {
namespace algorithm {

namespace {

// Converts one map's points, curves and bins into tables keyed by the numeric ids found in
// landmark names. buildMapTables checks the record counts, reads landmarks, selects usable curves
// and counts their samples before it samples and stores any of them. A single unusable record is
// left out or ends the landmark reading, while an oversized map fails with empty tables and an
// error text. The sample budget belongs to the caller and grows only when a map succeeds, so
// passing one object to several calls bounds them together.
const char* const TAG_MAP_INPUT = "mapInput";
const char* const ARG_CURVE_SKIPPED = "curve skipped";
const char* const ARG_POINT_SKIPPED = "point skipped";
const char* const ARG_ID_TAKEN = "point id already taken";
const char* const TEXT_NON_FINITE = "non-finite coordinates";

bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

bool landmarkIdFromName(const std::string& name, int32_t& id) {
  // Two prefix characters and at least one digit are needed: "LM12" gives 12, "LM" fails and
  // leaves id unchanged.
  if (name.size() < 3) return false;
  const std::string digits = name.substr(2);
  // Checking each character keeps out the signs and leading blanks that strtoll would accept.
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good name.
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

// Drops the last five characters whatever they are: "tie.smap" gives "tie", and a name of five
// characters or fewer gives an empty string.
std::string mapBaseName(const std::string& fileName) {
  return fileName.size() <= 5 ? std::string() : fileName.substr(0, fileName.size() - 5);
}

namespace {

// The curve of a curve record with everything cal() reads, not yet sampled.
CubicBezier curveShape(const CurveInput& in, const std::string& area) {
  CubicBezier curve;
  curveTypeFromClass(in.className, curve.type);
  curve.start = in.start;
  curve.end = in.end;
  // An arc takes its one extra point from control1; a straight curve copies no control point.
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
  return curve;
}

// The map's landmarks, up to the first point name without id.
void readLandmarks(const std::string& area, const MapInput& map, MapTables& tables) {
  for (const auto& p : map.points) {
    Landmark lm;
    if (!landmarkIdFromName(p.name, lm.id)) {
      // Reading ends here without failing the map: landmarks already placed stay, and
      // buildMapTables goes on to the curves.
      tables.pointsStopped = "point name without id in map " + map.fileName + ": " + p.name;
      return;
    }
    if (!finite(p.pos)) {
      // A non-finite position would put NaN estimates into the searches.
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_POINT_SKIPPED, map.fileName, p.name, TEXT_NON_FINITE);
      continue;
    }
    lm.label = p.label;
    lm.name = p.name;
    lm.area = area;
    lm.x = p.pos.x;
    lm.y = p.pos.y;
    lm.dir = p.dir;
    lm.ignoreDir = p.ignoreDir;
    lm.switchMap = p.name.compare(0, 2, "SM") == 0;
    // The first point with an id keeps it; emplace then returns the existing entry, whose name
    // goes into the warning.
    const auto placed = tables.landmarks.emplace(lm.id, lm);
    if (!placed.second) {
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_ID_TAKEN, map.fileName, p.name, placed.first->second.name);
    }
  }
}

// The map's usable curves by key, the first of a key kept.
std::map<PathKey, const CurveInput*> usableCurves(const MapInput& map) {
  std::map<PathKey, const CurveInput*> usable;
  for (const auto& c : map.curves) {
    int32_t type = 0;
    if (c.broken || !curveTypeFromClass(c.className, type)) continue;
    PathKey key;
    if (!landmarkIdFromName(c.startName, key.first) || !landmarkIdFromName(c.endName, key.second)) {
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_CURVE_SKIPPED, map.fileName, c.name, c.startName, c.endName);
      continue;
    }
    if (!finite(c.start) || !finite(c.end) || !finite(c.control1) || !finite(c.control2)) {
      QLM_LOG(warning, TAG_MAP_INPUT, ARG_CURVE_SKIPPED, map.fileName, c.name, TEXT_NON_FINITE);
      continue;
    }
    // The map holds pointers into map.curves, so the input must outlive it.
    usable.emplace(key, &c);
  }
  return usable;
}

// False with `error` when the curves' samples pass the map's or the scene's
// bound; counted without sampling.
bool withinSampleBounds(const std::string& area, const MapInput& map,
                        const std::map<PathKey, const CurveInput*>& curves, const SampleBudget& budget,
                        size_t& samples, std::string& error) {
  samples = 0;
  for (const auto& entry : curves) {
    // Counts with the same maximum that buildCurve passes to cal, so an oversized map is refused
    // before its samples take memory.
    samples += curveShape(*entry.second, area).sampleCount(CubicBezier::DEFAULT_MAX_SAMPLES);
  }
  if (samples > budget.mapLimit) {
    error = "map " + map.fileName + " has too many curve samples: " + std::to_string(samples) + ", at most " +
            std::to_string(budget.mapLimit);
    return false;
  }
  // The first test keeps the unsigned subtraction from wrapping. With limit 100 and 70 used, 30
  // samples pass because 70 is not above 70, but 40 fail because 70 is above 60.
  if (samples > budget.sceneLimit || budget.sceneUsed > budget.sceneLimit - samples) {
    error = "the scene has too many curve samples with map " + map.fileName + ": " +
            std::to_string(budget.sceneUsed + samples) + ", at most " + std::to_string(budget.sceneLimit);
    return false;
  }
  return true;
}

}  // namespace

CubicBezier buildCurve(const CurveInput& in, const std::string& area) {
  CubicBezier curve = curveShape(in, area);
  curve.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  return curve;
}

bool buildMapTables(const std::string& area, const MapInput& map, MapTables& tables, std::string& error,
                    SampleBudget& budget) {
  tables = MapTables{};
  if (map.points.size() > MAX_MAP_POINTS || map.curves.size() > MAX_MAP_CURVES) {
    error = "map " + map.fileName + " has too many points or curves";
    return false;
  }
  readLandmarks(area, map, tables);
  const std::map<PathKey, const CurveInput*> curves = usableCurves(map);
  size_t samples = 0;
  if (!withinSampleBounds(area, map, curves, budget, samples, error)) {
    // Landmarks were already read, so they are dropped to leave no half-filled tables behind a
    // failure.
    tables = MapTables{};
    return false;
  }
  for (const auto& [key, input] : curves) {
    CubicBezier curve = buildCurve(*input, area);
    curve.startId = key.first;
    curve.endId = key.second;
    // The curves come in key order, so the end is the right hint for each insertion. Both ids must
    // be set before this, as the stored curve is const.
    tables.paths.emplace_hint(tables.paths.end(), key, std::make_shared<const CubicBezier>(std::move(curve)));
  }
  for (const auto& b : map.bins) tables.bins.emplace(b.name, b);
  budget.sceneUsed += samples;
  error.clear();
  return true;
}

// Starts from a fresh budget, so the scene limit applies to this map alone and nothing carries
// over to another call.
bool buildMapTables(const std::string& area, const MapInput& map, MapTables& tables, std::string& error) {
  SampleBudget budget;
  return buildMapTables(area, map, tables, error, budget);
}

}  // namespace algorithm
}  // namespace qlm
