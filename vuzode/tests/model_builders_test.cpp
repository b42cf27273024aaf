// Builders of parameters that plug-ins declare in code.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "chasis/model_builders.h"
#include "support/log_capture.h"
#include "utils/code.h"

using qlm::chasis::clampNumber;
using qlm::chasis::createModelDeviceParam;
using qlm::chasis::createModelParam;
using namespace qlm::protocol::model;

// The type word "int" is stored as int32, and the description is kept in base64, so it has to be
// decoded before it is compared.
TEST(ModelBuilders, NumericParameterWithRange) {
  const Message_Param p = createModelParam<int>("speed", "int", 3, "max speed", "mm/s", 0, 10, true);
  EXPECT_EQ(p.type(), "int32");
  EXPECT_EQ(p.int32_value(), 3);
  EXPECT_EQ(p.int32_minvalue(), 0);
  EXPECT_EQ(p.int32_maxvalue(), 10);
  EXPECT_EQ(p.unit(), "mm/s");
  EXPECT_TRUE(p.is_vector());
  EXPECT_EQ(qlm::utils::code::base64::decode(p.desc()), "max speed");

  // The word decides the stored type, not the template argument: the double 1.9 is cut to 1, and
  // the limit 1e30 lies beyond uint64 and becomes its largest value.
  EXPECT_EQ(createModelParam<double>("k", "int32", 1.9, "", "", 0, 5, false).int32_value(), 1);
  EXPECT_EQ(createModelParam<double>("k", "uint64", 2.5, "", "", 0, 1e30, false).uint64_maxvalue(),
            std::numeric_limits<uint64_t>::max());
}

// The word is kept as the type, but neither value nor maximum is set, so a reader has to look at
// the oneof case.
TEST(ModelBuilders, UnknownTypeWordGivesNoValue) {
  qlm_test::LogCapture log;
  const Message_Param p = createModelParam<int>("flag", "bool", 1, "", "", 0, 1, false);
  EXPECT_EQ(p.type(), "bool");
  EXPECT_EQ(p.oneof_value_case(), Message_Param::ONEOF_VALUE_NOT_SET);
  EXPECT_EQ(p.oneof_maxValue_case(), Message_Param::ONEOF_MAXVALUE_NOT_SET);
  EXPECT_NE(log.text().find("error|Quelmar|qlm::chasis::createModelParam|createParam 'flag' value type bool error ."),
            std::string::npos)
      << log.text();
}

// Converting a floating-point number that does not fit an integer type is undefined in C++, so the
// range has to be settled before the cast.
TEST(ModelBuilders, OutOfRangeNumbersAreClamped) {
  EXPECT_EQ(clampNumber<int32_t>(1e20), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(clampNumber<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
  // The largest int64 is about 9.22e18, so 9.3e18 is just above it.
  EXPECT_EQ(clampNumber<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(clampNumber<int64_t>(-2.9), -2);
  EXPECT_EQ(clampNumber<uint32_t>(-1.0), 0u);
  EXPECT_EQ(clampNumber<uint32_t>(-5), 0u);
  // NaN compares false with both limits, so it needs a rule of its own, and the result is 0.
  EXPECT_EQ(clampNumber<uint32_t>(std::nan("")), 0u);
  EXPECT_EQ(clampNumber<int32_t>(std::numeric_limits<double>::infinity()), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(clampNumber<float>(1e300), std::numeric_limits<float>::max());
  EXPECT_EQ(clampNumber<int32_t>(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int32_t>::max());
  // A plain cast would wrap -1 to the largest uint64 instead of giving 0.
  EXPECT_EQ(clampNumber<uint64_t>(-1LL), 0u);
}

TEST(ModelBuilders, DeviceParameterFromComboOrArray) {
  Message_ComboParam combo;
  combo.set_child_key("a");
  const auto c = createModelDeviceParam("mode", "the mode", combo, false);
  EXPECT_EQ(c.type(), "comboParam");
  EXPECT_EQ(c.combo_param().child_key(), "a");
  const auto a = createModelDeviceParam("list", "", Message_ArrayParam(), true);
  EXPECT_EQ(a.type(), "arrayParam");
  // Even an empty array message counts as set, which tells it from a parameter without a value.
  EXPECT_TRUE(a.has_array_param());
  EXPECT_TRUE(a.is_vector());
}
