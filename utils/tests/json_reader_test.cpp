// Reading outside JSON within size and depth limits, and the bounded
// prefix that log lines carry of an outside body.
#include <gtest/gtest.h>

#include <string>

#include "utils/json_reader.h"

namespace json = qlm::utils::json;

namespace {

std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

}  // namespace

TEST(JsonReader, ReadsWithinLimitsAndRefusesBeyond) {
  struct Case {
    std::string text;
    json::Limits limits;
    bool ok;
    const char* error;  // a part of the error text when refused
  } cases[] = {
      {R"({"a":[1,{"b":"x"}]})", {1024, 3}, true, ""},
      {R"({"a":[1,{"b":"x"}]})", {1024, 2}, false, "JSON nested deeper than 2 levels"},
      {nested(128), {1 << 20, 128}, true, ""},
      {nested(129), {1 << 20, 128}, false, "JSON nested deeper than 128 levels"},
      // Brackets inside strings, escaped quotes included, are not nesting.
      {R"(["[[[[\"[[[[", "\\"])", {1024, 1}, true, ""},
      {std::string(100, ' ') + "1", {100, 1}, false, "JSON text of 101 bytes is longer than 100 bytes"},
      {"1", {1, 0}, true, ""},
      {"", {16, 4}, false, "parse error"},
      {"{} x", {16, 4}, false, "parse error"},
      {"/* c */ {}", {16, 4}, false, "parse error"},
      {"\"\xff\"", {16, 4}, false, "parse error"},
  };
  for (const auto& c : cases) {
    nlohmann::json out = "untouched";
    std::string error;
    EXPECT_EQ(json::read(c.text, out, error, c.limits), c.ok) << c.text.substr(0, 40);
    if (c.ok) {
      EXPECT_EQ(out, nlohmann::json::parse(c.text));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(out, "untouched");
    }
  }
}

// A 200 KB frame nested 100,000 deep is refused by the scan alone, before a
// document exists that anything could walk recursively.
TEST(JsonReader, HugeNestingIsRefusedWithoutBuilding) {
  nlohmann::json out;
  std::string error;
  EXPECT_FALSE(json::read(nested(100000), out, error, {1 << 20, 512}));
  EXPECT_EQ(error, "JSON nested deeper than 512 levels");
  EXPECT_FALSE(json::read(nested(100000, '{', '}'), out, error));
  EXPECT_EQ(error, "JSON nested deeper than 128 levels");
}

TEST(JsonReader, LogPrefixKeepsShortBodiesAndBoundsLongOnes) {
  EXPECT_EQ(json::logPrefix("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(json::logPrefix(std::string(1024, 'x')), std::string(1024, 'x'));
  EXPECT_EQ(json::logPrefix(std::string(5000, 'x')), std::string(1024, 'x') + "... (5000 bytes)");
  EXPECT_EQ(json::logPrefix("abcdef", 3), "abc... (6 bytes)");
  // "é" is two bytes: a cut inside it steps back before it.
  EXPECT_EQ(json::logPrefix("ab\xc3\xa9z", 3), "ab... (5 bytes)");
  // Bytes that are not UTF-8 at all are cut at most three bytes early.
  EXPECT_EQ(json::logPrefix(std::string(10, '\x80'), 8), std::string(5, '\x80') + "... (10 bytes)");
}
