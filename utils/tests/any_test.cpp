// The typed value: empty values, copies, moves, the writable flag, exact
// casts with their error line, and the global data store.
#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

#include "support/log_capture.h"
#include "utils/any.h"

using qlm::utils::globaldata::Any;
using qlm::utils::globaldata::GlobalData;

// Checks how a typed value travels: by copy, by move, through a cast reference and through the
// process-wide store. The writable flag is followed along with the value, since copying, assigning
// and storing each have to settle what it becomes. Failed casts are checked twice, by the
// exception and by the log line, which a capture object collects while the test runs.
TEST(Any, DefaultValueIsNullWritableVoid) {
  Any a;
  EXPECT_TRUE(a.isNull());
  EXPECT_TRUE(a.writeAble());
  EXPECT_EQ(a.value_type(), "void");
  EXPECT_EQ(a.value_type_name(), "void");
  Any copy(a);
  EXPECT_TRUE(copy.isNull());
  EXPECT_EQ(copy.value_type(), "void");
  EXPECT_TRUE(copy.writeAble());
}

TEST(Any, CopiesAreDeepAndCarryTheFlag) {
  Any a(std::vector<bool>{true, false, true});
  a.reset2ReadOnly();
  Any b(a);
  EXPECT_FALSE(b.writeAble());
  EXPECT_EQ(b.anyCast<std::vector<bool>>(), (std::vector<bool>{true, false, true}));
  // anyCast returns a reference into b, so this write would show up in a if both held the same
  // vector.
  b.anyCast<std::vector<bool>>()[0] = false;
  EXPECT_TRUE(a.anyCast<std::vector<bool>>()[0]) << "a copy must not share the held value";

  Any writable(1.5);
  b = writable;
  EXPECT_TRUE(b.writeAble()) << "assignment copies the flag";
  EXPECT_EQ(b.anyCast<double>(), 1.5);

  Any& self = b;
  b = self;
  EXPECT_EQ(b.anyCast<double>(), 1.5);
  EXPECT_EQ(b.value_type(), "double");
}

TEST(Any, MoveLeavesSourceNullWithItsTypeName) {
  Any a(std::string("text"));
  // The name is compared with itself before the move, so the test does not depend on how the
  // library's string type is spelled.
  const std::string typeBefore = a.value_type();
  Any b(std::move(a));
  EXPECT_TRUE(a.isNull());  // NOLINT: inspecting a moved-from value on purpose
  EXPECT_EQ(a.value_type(), typeBefore);
  EXPECT_EQ(b.anyCast<std::string>(), "text");
}

TEST(Any, CastIsExactAndLogsTheMismatch) {
  qlm_test::LogCapture capture;
  Any i(7);
  EXPECT_THROW(i.anyCast<unsigned int>(), std::bad_cast);
  // Even the widening from float to double is refused: the requested type must be the held one.
  EXPECT_THROW(Any(1.0f).anyCast<double>(), std::bad_cast);
  EXPECT_THROW(Any().anyCast<bool>(), std::bad_cast);
  EXPECT_EQ(i.anyCast<int>(), 7);

  Any d(2.5);
  d.anyCast<double>() = 3.5;
  EXPECT_EQ(d.anyCast<double>(), 3.5) << "writing through the reference changes the value";

  const std::string log = capture.text();
  // The requested type comes first and the held type second: i holds an int and was asked for an
  // unsigned int.
  EXPECT_NE(log.find("error|Quelmar|qlm::utils::globaldata::Any::anyCast|"
                     "[Text][Any type can not cast unsigned int to int]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Text][Any type can not cast double to float]"), std::string::npos) << log;
  EXPECT_NE(log.find("[Text][Any type can not cast bool to void]"), std::string::npos) << log;
}

TEST(GlobalData, AddStoresValuesAndTheFlag) {
  GlobalData* data = GlobalData::instance();
  EXPECT_EQ(data, GlobalData::instance());
  // The third argument decides the stored flag, not the value's own, which is writable here.
  data->add("any_test.count", Any(5u), false);
  data->add("any_test.name", Any(std::string("robot")), true);
  Any out;
  ASSERT_TRUE(data->find("any_test.count", out));
  EXPECT_EQ(out.anyCast<unsigned int>(), 5u);
  EXPECT_FALSE(out.writeAble());
  // The same out is filled again, so both its value and its flag must be replaced.
  ASSERT_TRUE(data->find("any_test.name", out));
  EXPECT_TRUE(out.writeAble());
  EXPECT_FALSE(data->exist("any_test.missing"));
}
