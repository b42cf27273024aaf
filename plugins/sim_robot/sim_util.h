// Map helpers of the simulated robots: typed property values, station
// look-ups on a map, and the factory that turns a map curve into the
// sampled curve a simulated robot drives along.
#pragma once

#include <string>

#include "map/map.pb.h"
#include "planning/cubic_bezier.h"

namespace simutil {

// A property's value as int: its int64 (cut to int) or int32 value when the
// type says so and the value is set, else its value text read leniently.
int propertyInt(const qlm::protocol::Message_MapProperty& property);
// A property's value as double: its double or float value when the type says
// so and the value is set, else its value text read leniently.
double propertyDouble(const qlm::protocol::Message_MapProperty& property);

// The station a task names: the first advanced point whose "label" property
// is the name, else the first whose instance name is the name; nullptr when
// there is none.
const qlm::protocol::Message_AdvancedPoint* findStation(const qlm::protocol::Message_Map& map,
                                                       const std::string& name);
// The first advanced point whose instance name is the name, or nullptr.
const qlm::protocol::Message_AdvancedPoint* findPointByInstanceName(const qlm::protocol::Message_Map& map,
                                                                   const std::string& name);

// The sampled curve of a map curve ("BezierPath", "ArcPath", "StraightPath",
// "DegenerateBezier"). Any other class is logged as fatal and gives an empty
// curve (no samples), which the robot treats as a task it cannot drive.
qlm::algorithm::CubicBezier create_curve(const qlm::protocol::Message_AdvancedCurve& curve);

}  // namespace simutil
