// Reading a pushed status: the status set straight from the parsed document
// must be the one the link has always built, the document written out as
// text and read by the protobuf JSON parser (kept here as the reference),
// on realistic statuses, on each shape the straight reading declines, and
// on many generated variants of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "pushed_status.h"
#include "utils/json_reader.h"

using nlohmann::json;
using qlm::protocol::vyr::Message_RobotStatus;

namespace {

// The link's conversion before the straight reading: compact ASCII text,
// then the protobuf JSON parser with unknown members ignored.
Message_RobotStatus referenceStatus(const json& internal) {
  Message_RobotStatus out;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const std::string text = internal.dump(-1, ' ', true, json::error_handler_t::replace);
  (void)google::protobuf::util::JsonStringToMessage(text, &out, options);
  return out;
}

struct Read {
  Message_RobotStatus status;
  bool direct = false;
};

// As the stream reads it: the depth of the whole pushed message counted on
// its text, the status from its "internal_message".
Read readStatus(const json& internal) {
  const std::string body = json{{"vehicle_id", "AMB-01"}, {"internal_message", internal}}.dump();
  Read r;
  r.direct = vyr::readPushedStatus(internal, qlm::utils::json::nestingDepth(body, 128), r.status);
  return r;
}

// Byte for byte: -0.0 and 0.0, or an empty message present and absent,
// differ here.
void expectSameAsReference(const json& internal, const std::string& what) {
  const Read read = readStatus(internal);
  const Message_RobotStatus reference = referenceStatus(internal);
  EXPECT_EQ(read.status.SerializeAsString(), reference.SerializeAsString())
      << what << "\n"
      << internal.dump() << "\nread:\n"
      << read.status.DebugString() << "reference:\n"
      << reference.DebugString();
}

// A status as robots push it, with every kind of member the message has.
json realisticStatus() {
  json params = json::array();
  for (const char* key : {"model", "version", "robot_note", "controller_temp"})
    params.push_back({{"key", key}, {"string_value", "\"" + std::string(key) + "-value\""}});
  return {
      {"header", {{"frame_id", "base"}, {"data_nsec", 1700000000123456789ull}, {"pub_nsec", 1700000000223456789ull},
                  {"seq", 42}}},
      {"localization", {{"x", 12.5}, {"y", -3.25}, {"angle", 1.5707}, {"confidence", 0.97}}},
      {"moves_status",
       {{"task_status", "RUNNING"},
        {"closest_target", "LM12"},
        {"blocked", false},
        {"block_reason", -1},
        {"robot_shape", {{"shape", 1}, {"head", 0.5}, {"tail", 0.4}, {"width", 0.6}}},
        {"goods_region", {{"name", "shelf"}, {"point", {{{"x", 0.1}, {"y", 0.2}}, {{"x", -0.1}, {"y", 0.2}}}}}},
        {"containers", {{{"container_name", "c1"}, {"goods_id", "g\xC3\xA4"}, {"has_goods", true}}}},
        {"task_status_package",
         {{"source_name", "LM11"},
          {"target_name", "LM12"},
          {"percentage", 0.25},
          {"task_status_list", {{{"task_id", "t1"}, {"type", 3}, {"status", 2}}}}}}}},
      {"battery", {{"percetage", 0.76}, {"charge_voltage", 48.2}, {"charge_current", 0}, {"is_charging", true}}},
      {"lock_info", {{"locked", true}, {"nick_name", "qlm"}}},
      {"odometer", {{"vx", 0.5}, {"odo", 12345.6}}},
      {"current_map", "floor1"},
      {"current_map_md5", "0123456789abcdef0123456789abcdef"},
      {"errors", R"([{"desc":"laser blocked","times":2,"52001":1700000000}])"},
      {"warnings", "[]"},
      {"do", {{{"id", 1}, {"status", true}}, {{"id", 2}}}},
      {"di", json::array()},
      {"params", params},
      {"area", {{"name", "not a member of the status"}, {"level", {1, 2, 3}}}},
  };
}

// A value `depth` arrays deep.
json nested(int depth) {
  json value = 1;
  for (int i = 0; i < depth; ++i) value = json::array({value});
  return value;
}

}  // namespace

TEST(PushedStatus, RealisticStatusIsReadStraightAndMatchesTheParser) {
  const json internal = realisticStatus();
  const Read read = readStatus(internal);
  EXPECT_TRUE(read.direct);
  EXPECT_EQ(read.status.moves_status().task_status_package().task_status_list(0).status(), 2);
  expectSameAsReference(internal, "realistic status");
}

// Each shape: whether it is read straight, and the same status either way.
TEST(PushedStatus, EveryShapeGivesTheParsersStatus) {
  struct Case {
    const char* name;
    json internal;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"empty object", json::object(), true},
      {"camel-case names", {{"currentMap", "m"}, {"movesStatus", {{"closestTarget", "A"}}}}, true},
      {"empty message member", {{"localization", json::object()}}, true},
      {"integers for doubles", {{"localization", {{"x", 3}, {"y", -4}}}}, true},
      {"negative zero", {{"localization", {{"x", -0.0}}}}, true},
      {"largest uint64", {{"header", {{"data_nsec", 18446744073709551615ull}}}}, true},
      {"enum by number", {{"moves_status", {{"task_status", 4}}}}, true},
      {"unknown members only", {{"future", {{"a", {1, 2}}}}, {"zone", "z"}}, true},
      {"unicode text", {{"current_map", "\xE5\x9C\xB0\xE5\x9B\xBE \xF0\x9F\x98\x80"}}, true},
      {"null member", {{"current_map", nullptr}, {"localization", {{"x", 1.0}}}}, false},
      {"null message", {{"localization", nullptr}}, false},
      {"null in array", {{"do", {nullptr}}}, false},
      {"number as text", {{"localization", {{"x", "1.5"}}}}, false},
      {"text for a number", {{"localization", {{"x", "far"}}}}, false},
      {"number for a text", {{"current_map", 7}}, false},
      {"text for a flag", {{"battery", {{"is_charging", "true"}}}}, false},
      {"fraction for an integer", {{"moves_status", {{"block_reason", 1.5}}}}, false},
      {"integral fraction for an integer", {{"header", {{"seq", 2.0}}}}, false},
      {"negative for unsigned", {{"header", {{"seq", -1}}}}, false},
      {"beyond uint32", {{"header", {{"seq", 4294967296ull}}}}, false},
      {"beyond int32", {{"moves_status", {{"block_reason", 2147483648ll}}}}, false},
      {"inexact in a double", {{"localization", {{"x", 9007199254740993ll}}}}, false},
      {"unknown enum name", {{"moves_status", {{"task_status", "PAUSED"}}}}, false},
      {"unknown enum number", {{"moves_status", {{"task_status", 99}}}}, false},
      {"object for a text", {{"current_map", {{"a", 1}}}}, false},
      {"array for a message", {{"localization", {1, 2}}}, false},
      {"object for a list", {{"do", {{"id", 1}}}}, false},
      {"number in a list of messages", {{"params", {1}}}, false},
      {"named twice", {{"current_map", "a"}, {"currentMap", "b"}}, false},
      {"message named twice", {{"moves_status", {{"info", "a"}}}, {"movesStatus", {{"blocked", true}}}}, false},
      {"deep unknown member", {{"current_map", "m"}, {"future", nested(70)}}, false},
      {"deeper than the parser takes", {{"current_map", "m"}, {"future", nested(110)}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readStatus(c.internal).direct, c.direct) << c.name;
    expectSameAsReference(c.internal, c.name);
  }
}

// The realistic status with members replaced, added and renamed at random,
// by values of every JSON kind and range: each gives the parser's status.
TEST(PushedStatus, GeneratedStatusesGiveTheParsersStatus) {
  const std::vector<json> values = {
      nullptr, true, false, 0, 1, -1, 7, 4294967295ull, 4294967296ull, -2147483648ll, 2147483648ll,
      9007199254740992ll, 9007199254740993ll, 18446744073709551615ull, -9223372036854775807ll - 1, 0.5, -0.0,
      1e300, 2.0, "", "text", "2", "1.5", "RUNNING", "COMPLETED", "BOGUS", "NaN", "\xC3\xA4\xF0\x9F\x98\x80",
      json::object(), json::array(), json::array({json::object()}), json::array({1}), json{{"x", 1}},
      json{{"id", 3}, {"status", true}}, json::array({json{{"key", "k"}, {"string_value", "v"}}})};
  std::mt19937 random(20261215);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // Every member position of the document, as JSON pointers.
  const auto positions = [](const json& doc) {
    std::vector<json::json_pointer> out;
    const json flat = doc.flatten();
    for (auto it = flat.begin(); it != flat.end(); ++it) {
      json::json_pointer p(it.key());
      while (!p.empty()) {
        out.push_back(p);
        p = p.parent_pointer();
      }
    }
    return out;
  };
  int direct = 0, parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    json internal = realisticStatus();
    const int changes = 1 + static_cast<int>(pick(3));
    for (int k = 0; k < changes; ++k) {
      const auto at = positions(internal);
      const json::json_pointer p = at[pick(at.size())];
      switch (pick(4)) {
        case 0:  // a value of another kind or range
        case 1:
          internal[p] = values[pick(values.size())];
          break;
        case 2: {  // a member removed
          if (p.empty()) break;
          json& parent = internal[p.parent_pointer()];
          if (parent.is_object()) parent.erase(p.back());
          break;
        }
        default: {  // a member added beside it, known or not
          const json::json_pointer parent = p.parent_pointer();
          if (!internal[parent].is_object()) break;
          static const char* names[] = {"x", "seq", "status", "currentMap", "taskStatus", "unknown", "key", "id"};
          internal[parent][names[pick(8)]] = values[pick(values.size())];
        }
      }
    }
    if (!internal.is_object()) continue;
    (readStatus(internal).direct ? direct : parsed)++;
    expectSameAsReference(internal, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
  // Both ways are exercised, and the straight one often.
  EXPECT_GT(direct, 300);
  EXPECT_GT(parsed, 300);
}
