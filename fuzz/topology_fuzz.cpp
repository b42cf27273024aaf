// The road network of one map as the dispatcher hands it to planning:
// advanced points and curves (names, classes, coordinates and properties of
// any value) and bin locations, turned into paths, landmarks and bins by
// buildMapTables under a small sample budget.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "planning/topology_input.h"

namespace {

using namespace qlm::algorithm;

const char* const kClasses[] = {"BezierPath", "ArcPath", "StraightPath", "DegenerateBezier", "Other"};

// A point name: mostly "LM<n>" so that curves find their ends, sometimes
// any text.
std::string pointName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
  return "LM" + std::to_string(in.ConsumeIntegralInRange<int>(0, 40));
}

Point point(FuzzedDataProvider& in) {
  const double x = in.ConsumeFloatingPoint<double>();
  const double y = in.ConsumeFloatingPoint<double>();
  return {x, y};
}

// A coordinate of a site (most of the time) or any double.
Point sitePoint(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return point(in);
  return {in.ConsumeFloatingPointInRange<double>(-200.0, 200.0), in.ConsumeFloatingPointInRange<double>(-200.0, 200.0)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  MapInput map;
  map.fileName = in.ConsumeRandomLengthString(16);
  const size_t points = in.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < points && in.remaining_bytes() > 0; ++i) {
    PointInput p;
    p.name = pointName(in);
    p.label = in.ConsumeRandomLengthString(8);
    p.pos = sitePoint(in);
    p.dir = in.ConsumeFloatingPoint<double>();
    p.ignoreDir = in.ConsumeBool();
    map.points.push_back(p);
  }
  const size_t curves = in.ConsumeIntegralInRange<size_t>(0, 24);
  for (size_t i = 0; i < curves && in.remaining_bytes() > 0; ++i) {
    CurveInput c;
    c.name = in.ConsumeRandomLengthString(12);
    c.className = in.PickValueInArray(kClasses);
    c.startName = pointName(in);
    c.endName = pointName(in);
    c.start = sitePoint(in);
    c.end = sitePoint(in);
    c.control1 = sitePoint(in);
    c.control2 = sitePoint(in);
    c.broken = in.ConsumeBool();
    if (in.ConsumeBool()) c.length = in.ConsumeFloatingPoint<double>();
    c.backward = in.ConsumeBool();
    if (in.ConsumeBool()) c.holdDir = in.ConsumeFloatingPoint<double>();
    map.curves.push_back(c);
  }
  const size_t bins = in.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < bins && in.remaining_bytes() > 0; ++i) {
    BinLocation bin;
    bin.name = in.ConsumeRandomLengthString(8);
    bin.pointName = pointName(in);
    map.bins.push_back(bin);
  }

  // A budget a fuzzing run can afford; the bounds are checked all the same.
  SampleBudget budget;
  budget.mapLimit = 200000;
  budget.sceneLimit = 400000;
  MapTables tables;
  std::string error;
  if (!buildMapTables(in.ConsumeRandomLengthString(8), map, tables, error, budget) && error.empty()) {
    qlm_fuzz::fail("map refused without a reason");
  }
  return 0;
}
