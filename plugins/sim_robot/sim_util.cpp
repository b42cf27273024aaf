// Property values, station look-ups and the curve factory of the simulated
// robots.
#include "sim_util.h"

#include "planning/numeric.h"
#include "utils/logger/logger.h"

namespace simutil {

using qlm::protocol::Message_AdvancedPoint;
using qlm::protocol::Message_MapProperty;

// Reads typed map properties, finds stations and builds the sampled curve of a map curve. A typed
// value counts only when the property's type text and the field actually set agree; otherwise the
// value text is parsed. create_curve uses these readers for the curve's properties and a table of
// classes to decide which control points to copy, then samples the result.
int propertyInt(const Message_MapProperty& property) {
  if (property.type() == "int64" && property.oneof_value_case() == Message_MapProperty::kInt64Value) {
    return static_cast<int>(property.int64_value());
  }
  if (property.type() == "int32" && property.oneof_value_case() == Message_MapProperty::kInt32Value) {
    return property.int32_value();
  }
  return qlm::algorithm::stringToInt(property.value());
}

// A property of type "float" whose double field is set matches neither case and is read from its
// text.
double propertyDouble(const Message_MapProperty& property) {
  if (property.type() == "double" && property.oneof_value_case() == Message_MapProperty::kDoubleValue) {
    return property.double_value();
  }
  if (property.type() == "float" && property.oneof_value_case() == Message_MapProperty::kFloatValue) {
    return static_cast<double>(property.float_value());
  }
  return qlm::algorithm::stringToDouble(property.value());
}

const Message_AdvancedPoint* findPointByInstanceName(const qlm::protocol::Message_Map& map,
                                                     const std::string& name) {
  for (const auto& point : map.advanced_point_list()) {
    if (point.instance_name() == name) return &point;
  }
  return nullptr;
}

// All labels are searched before any instance name. If the first point has the instance name "AP1"
// and the second the label "AP1", the second is returned. The pointer leads into the map and is
// valid only as long as the map is neither changed nor destroyed.
const Message_AdvancedPoint* findStation(const qlm::protocol::Message_Map& map, const std::string& name) {
  for (const auto& point : map.advanced_point_list()) {
    for (const auto& property : point.property()) {
      if (property.key() == "label" && property.string_value() == name) return &point;
    }
  }
  return findPointByInstanceName(map, name);
}

namespace {

struct CurveClass {
  const char* name;
  int32_t type;
  bool controls;  // control1 and control2 from the curve's two control points
  bool arc;       // arcPoint from the first control point
};

// The names are compared exactly, including case. A class missing here makes create_curve return
// before sampling.
const CurveClass kCurveClasses[] = {
    {"BezierPath", qlm::algorithm::CubicBezier::TYPE_BEZIER, true, false},
    {"ArcPath", qlm::algorithm::CubicBezier::TYPE_ARC, false, true},
    {"StraightPath", qlm::algorithm::CubicBezier::TYPE_STRAIGHT, false, false},
    {"DegenerateBezier", qlm::algorithm::CubicBezier::TYPE_DEGENERATE, true, false},
};

qlm::algorithm::Point toPoint(const qlm::protocol::Message_MapPos& pos) { return {pos.x(), pos.y()}; }

}  // namespace

// Properties are read in one pass, so a repeated key keeps its last value.
qlm::algorithm::CubicBezier create_curve(const qlm::protocol::Message_AdvancedCurve& curve) {
  const CurveClass* kind = nullptr;
  for (const auto& c : kCurveClasses) {
    if (curve.class_name() == c.name) kind = &c;
  }
  qlm::algorithm::CubicBezier result;
  if (!kind) {
    QLM_LOG_RAW(fatal, "Unknown curve class " + curve.class_name());
    return result;
  }
  bool directionRead = false;
  int direction = 0;
  for (const auto& property : curve.property()) {
    if (property.key() == "length") {
      result.length = propertyDouble(property);
    } else if (property.key() == "direction") {
      directionRead = true;
      direction = propertyInt(property);
    } else if (property.key() == "holdDir") {
      result.holdDir = propertyDouble(property);
    }
    // "broken" and every other key are not used by the simulation.
  }
  result.type = kind->type;
  if (kind->controls) {
    result.control1 = toPoint(curve.control_pos1());
    result.control2 = toPoint(curve.control_pos2());
  }
  if (kind->arc) result.arcPoint = toPoint(curve.control_pos1());
  // Only direction 1 drives backward; a missing direction, 0 or 2 all mean forward.
  result.backward = directionRead && direction == 1;
  result.start = toPoint(curve.start_pos().pos());
  result.end = toPoint(curve.end_pos().pos());
  result.density = 1000.0;
  result.name = curve.instance_name();
  // Sampling comes last, after the type, points and density it works on have been set.
  result.cal(qlm::algorithm::CubicBezier::DEFAULT_MAX_SAMPLES);
  return result;
}

}  // namespace simutil
