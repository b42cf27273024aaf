// The values the simulated devices read: a device's bool settings in the
// scene and the time a trip has taken.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim_device/scene_flag.h"
#include "sim_device/sim_clock.h"

namespace {

using qlm::protocol::Message_MapProperty;

// Runs tables of cases through lastFlag() and elapsedSeconds(), each row pairing an input with the
// result expected. Three builders make the scene properties, so a row can hold its key with a
// bool, a string or a number as value. A failing row prints its label or its nanosecond offset.
Message_MapProperty flag(const std::string& key, bool value) {
  Message_MapProperty p;
  p.set_key(key);
  p.set_type("bool");
  p.set_bool_value(value);
  return p;
}

Message_MapProperty text(const std::string& key, const std::string& value) {
  Message_MapProperty p;
  p.set_key(key);
  p.set_type("bool");  // a bool setting whose value came as text
  p.set_string_value(value);
  return p;
}

// No type is set: lastFlag() looks only at the key and at which kind of value is held.
Message_MapProperty number(const std::string& key, uint32_t value) {
  Message_MapProperty p;
  p.set_key(key);
  p.set_uint32_value(value);
  return p;
}

TEST(SceneFlag, LastPropertyOfTheKeyGivesItsBoolValue) {
  struct Case {
    const char* what;
    std::vector<Message_MapProperty> properties;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no property", {}, false},
      {"true", {flag("simulate", true)}, true},
      {"false", {flag("simulate", false)}, false},
      {"text true holds no bool", {text("simulate", "true")}, false},
      {"number 1 holds no bool", {number("simulate", 1)}, false},
      {"another key", {flag("door", true)}, false},
      {"the last of two: false", {flag("simulate", true), flag("simulate", false)}, false},
      {"the last of two: true", {flag("simulate", false), flag("door", false), flag("simulate", true)}, true},
      {"the last holds no bool", {flag("simulate", true), text("simulate", "true")}, false},
  };
  for (const Case& c : cases) {
    sim_device::Properties properties;
    // Appending in row order matters, since a later property of the same key replaces the result
    // of an earlier one.
    for (const auto& p : c.properties) *properties.Add() = p;
    EXPECT_EQ(sim_device::lastFlag(properties, "simulate"), c.expected) << c.what;
  }
}

TEST(SimClock, ElapsedTimeCountsWholeMilliseconds) {
  using namespace std::chrono;
  // A start other than zero shows that the difference counts: read from nowNs alone, the 0ns row
  // would give 5.0.
  const int64_t start = nanoseconds(5s).count();
  struct Case {
    nanoseconds after;
    double seconds;
  };
  const std::vector<Case> cases = {
      {0ns, 0.0},
      {999999ns, 0.0},
      {3000ms, 3.0},
      {3000ms + 999999ns, 3.0},
      {3001ms, 3.001},
      {10001ms, 10.001},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(sim_device::elapsedSeconds(start, start + c.after.count()), c.seconds) << c.after.count();
  }
  // Two readings close together may be equal, so only a clock going backwards fails.
  const int64_t a = sim_device::steadyNanoseconds();
  EXPECT_GE(sim_device::steadyNanoseconds(), a);
}

}  // namespace
