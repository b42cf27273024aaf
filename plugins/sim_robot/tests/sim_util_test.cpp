// Typed property values and the curve factory.
#include <string>

#include <gtest/gtest.h>

#include "sim_util.h"
#include "support/log_capture.h"

namespace {

using qlm::algorithm::CubicBezier;
using qlm::protocol::Message_AdvancedCurve;
using qlm::protocol::Message_MapProperty;

// Sets no value, so that each test can choose one that agrees with the type, contradicts it or is
// absent.
Message_MapProperty property(const std::string& key, const std::string& type) {
  Message_MapProperty p;
  p.set_key(key);
  p.set_type(type);
  return p;
}

TEST(PropertyValues, TypedValueWhenTypeAndValueAgreeElseValueText) {
  auto int64 = property("k", "int64");
  int64.set_int64_value(7);
  auto int32 = property("k", "int32");
  int32.set_int32_value(-3);
  // The type names int32 but no int32 value is set, so the value text is read. Its leading digits
  // count and the rest is ignored: "12abc" gives 12.
  auto int32WithoutValue = property("k", "int32");
  int32WithoutValue.set_value("12abc");
  // The value held is an int32 while the type says int64, so the 5 is passed over and the text "9"
  // is used.
  auto mismatched = property("k", "int64");
  mismatched.set_int32_value(5);
  mismatched.set_value("9");
  EXPECT_EQ(simutil::propertyInt(int64), 7);
  EXPECT_EQ(simutil::propertyInt(int32), -3);
  EXPECT_EQ(simutil::propertyInt(int32WithoutValue), 12);
  EXPECT_EQ(simutil::propertyInt(mismatched), 9);

  auto dbl = property("k", "double");
  dbl.set_double_value(2.5);
  auto flt = property("k", "float");
  // 0.25 is exact in binary, so widening the float to double cannot disturb the equality check
  // below.
  flt.set_float_value(0.25f);
  auto text = property("k", "string");
  text.set_string_value("1.5");
  text.set_value("x");
  EXPECT_EQ(simutil::propertyDouble(dbl), 2.5);
  EXPECT_EQ(simutil::propertyDouble(flt), 0.25);
  EXPECT_EQ(simutil::propertyDouble(text), 0.0);  // only the value text is read
}

// Both control points are filled in for every class, so a test can tell which of them a class
// uses. (0,0), (2,2) and (4,0) do not lie on one line, which an arc through them needs: they give
// a half circle of radius 2 around (2,0).
Message_AdvancedCurve mapCurve(const std::string& className) {
  Message_AdvancedCurve c;
  c.set_class_name(className);
  c.set_instance_name("A-B");
  c.mutable_start_pos()->mutable_pos()->set_x(0);
  c.mutable_start_pos()->mutable_pos()->set_y(0);
  c.mutable_end_pos()->mutable_pos()->set_x(4);
  c.mutable_end_pos()->mutable_pos()->set_y(0);
  c.mutable_control_pos1()->set_x(2);
  c.mutable_control_pos1()->set_y(2);
  c.mutable_control_pos2()->set_x(3);
  c.mutable_control_pos2()->set_y(1);
  return c;
}

TEST(CreateCurve, EachClassGivesItsTypeAndControlPoints) {
  const struct {
    const char* className;
    int32_t type;
    // A false here or in arc only skips the check; it does not claim that the members are unset.
    bool controls;
    bool arc;
  } cases[] = {
      {"BezierPath", CubicBezier::TYPE_BEZIER, true, false},
      {"ArcPath", CubicBezier::TYPE_ARC, false, true},
      {"StraightPath", CubicBezier::TYPE_STRAIGHT, false, false},
      {"DegenerateBezier", CubicBezier::TYPE_DEGENERATE, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    const CubicBezier curve = simutil::create_curve(mapCurve(c.className));
    EXPECT_EQ(curve.type, c.type);
    EXPECT_EQ(curve.name, "A-B");
    // The curve has no properties, so these are the defaults; 999 stands for no held heading.
    EXPECT_EQ(curve.density, 1000.0);
    EXPECT_FALSE(curve.backward);
    EXPECT_EQ(curve.holdDir, 999.0);
    if (c.controls) {
      EXPECT_EQ(curve.control1, (qlm::algorithm::Point{2, 2}));
      EXPECT_EQ(curve.control2, (qlm::algorithm::Point{3, 1}));
    }
    if (c.arc) {
      EXPECT_EQ(curve.arcPoint, (qlm::algorithm::Point{2, 2}));
    }
    // More than the two ends, so the curve has really been sampled. The ends must be hit exactly,
    // and pathLengths runs parallel to points.
    ASSERT_GE(curve.points.size(), 3u);
    EXPECT_EQ(curve.points.front(), (qlm::algorithm::Point{0, 0}));
    EXPECT_EQ(curve.points.back(), (qlm::algorithm::Point{4, 0}));
    EXPECT_EQ(curve.pathLengths.size(), curve.points.size());
  }
}

TEST(CreateCurve, PropertiesSetLengthDirectionAndHeldHeading) {
  const struct {
    const char* what;
    // Each row builds its property with a lambda called on the spot, as the setters cannot be
    // chained in an initializer.
    Message_MapProperty property;
    // Direction 1 means backward and 2 does not. The value text "1" works as well, through the
    // fallback tested above.
    bool backward;
    double holdDir;
    // -99 is the length without a length property. A given 4.2 is taken as it is, although the
    // ends are only 4 apart.
    double length;
  } cases[] = {
      {"direction 1", [] { auto p = property("direction", "int32"); p.set_int32_value(1); return p; }(), true,
       999.0, -99.0},
      {"direction 2", [] { auto p = property("direction", "int32"); p.set_int32_value(2); return p; }(), false,
       999.0, -99.0},
      {"direction as text", [] { auto p = property("direction", "string"); p.set_value("1"); return p; }(), true,
       999.0, -99.0},
      {"holdDir", [] { auto p = property("holdDir", "double"); p.set_double_value(90.0); return p; }(), false, 90.0,
       -99.0},
      {"length", [] { auto p = property("length", "double"); p.set_double_value(4.2); return p; }(), false, 999.0,
       4.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh curve for each row, so that a single property is in effect at a time.
    auto mc = mapCurve("StraightPath");
    *mc.add_property() = c.property;
    const CubicBezier curve = simutil::create_curve(mc);
    EXPECT_EQ(curve.backward, c.backward);
    EXPECT_EQ(curve.holdDir, c.holdDir);
    EXPECT_EQ(curve.length, c.length);
  }
}

TEST(CreateCurve, UnknownClassIsFatalAndGivesAnEmptyCurve) {
  // Must exist before create_curve runs, or the message would be missed.
  qlm_test::LogCapture log;
  // Fatal is only the severity of the log line: the call still returns, and the caller gets a
  // curve without points, for which the nearest index is -1.
  const CubicBezier curve = simutil::create_curve(mapCurve("SplinePath"));
  EXPECT_TRUE(curve.points.empty());
  EXPECT_EQ(curve.getNearestPathIndex({0, 0}), -1);
  EXPECT_EQ(log.messages(boost::log::trivial::fatal), std::vector<std::string>{"Unknown curve class SplinePath"});
}

}  // namespace
