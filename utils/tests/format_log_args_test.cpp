// Tagged log-line texts and the Function attribute's name extraction.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "utils/logger/logger.h"

using qlm::formatLogArgs;

// Pins the exact text of log lines: a tag in brackets, then the values in brackets with bars
// between them. The second test covers cutting a compiler's function signature down to the
// qualified name.
TEST(FormatLogArgs, JoinsValuesOfMixedKinds) {
  const std::string tag = "T";
  const std::string empty;
  EXPECT_EQ(formatLogArgs(tag, 7, static_cast<int64_t>(-5), 2.5), "[T][7|-5|2.500000]");
  EXPECT_EQ(formatLogArgs(tag, 42), "[T][42]");
  // An empty value keeps its place between the bars, so later values do not move up.
  EXPECT_EQ(formatLogArgs(tag, 1, empty, 3), "[T][1||3]");
  // Bars, brackets and line breaks inside a value are not escaped.
  EXPECT_EQ(formatLogArgs(tag, "a|b]"), "[T][a|b]]");
  EXPECT_EQ(formatLogArgs(tag, std::numeric_limits<uint64_t>::max()), "[T][18446744073709551615]");
  EXPECT_EQ(formatLogArgs(tag, std::numeric_limits<uint32_t>::max()), "[T][4294967295]");
  EXPECT_EQ(formatLogArgs(tag, 0.1f), "[T][0.100000]");
  // Floating-point values use six decimals and no exponent, however large.
  EXPECT_EQ(formatLogArgs(tag, 1e20), "[T][100000000000000000000.000000]");
  EXPECT_EQ(formatLogArgs(tag, true, false), "[T][true|false]");
  EXPECT_EQ(formatLogArgs(std::string(), 0.2, 0.1, 0.0), "[][0.200000|0.100000|0.000000]");
  const char* cText = "c";
  EXPECT_EQ(formatLogArgs(tag, cText, std::string("s")), "[T][c|s]");
  const char* nullText = nullptr;
  // A null C string must be caught before a std::string is built from it.
  EXPECT_EQ(formatLogArgs(tag, nullText), "[T][(null)]");
  enum class Colour { Red = 3 };
  // A char prints as a character, an int16_t as a number and an enum as its underlying value.
  EXPECT_EQ(formatLogArgs(tag, 'x', Colour::Red, static_cast<int16_t>(-7)), "[T][x|3|-7]");
  EXPECT_EQ(formatLogArgs(std::string("a|b"), "line\nbreak"), "[a|b][line\nbreak]");
}

// Neither the first space nor the first parenthesis will do as a cut: "std::map<int, int> a::b"
// has a space inside the return type, and "operator()(int)" has parentheses in the name.
TEST(FunctionName, StripsReturnTypeAndParameters) {
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"bool qlm::core::Loader::load(const string&)", "qlm::core::Loader::load"},
      {"void f()", "f"},
      {"static qlm::Host* qlm::Host::instance()", "qlm::Host::instance"},
      {"std::map<int, int> a::b(std::vector<int>)", "a::b"},
      {"int a::B<T>::c() [with T = int]", "a::B<T>::c"},
      {"bool a::operator()(int)", "a::operator()"},
  };
  for (const auto& c : cases) EXPECT_EQ(qlm::log::functionName(c.pretty), c.name) << c.pretty;
}
