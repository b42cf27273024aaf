// The site and robot messages: every one round-trips through protobuf JSON
// under the names peers use, and a robot status written by hand from the
// robots' field list parses.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <memory>

#include "map/map.pb.h"
#include "robot/robot_state.pb.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr/scene.pb.h"

namespace qlm {
namespace protocol {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Gives every field of `m` a value that is not its default, down to `depth`
// levels of nested messages; repeated fields get two elements.
void fill(Message& m, int depth) {
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  // Members of a oneof are set in turn and each one clears the one before, so only the last of
  // them in declaration order is left in the filled message.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    int copies = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < copies; ++k) {
      bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        // Repeated fields get -7 and then -8, so swapped elements would show in a comparison. The
        // negative sign also checks that signed values survive.
        case FieldDescriptor::CPPTYPE_INT32: rep ? r->AddInt32(&m, f, -7 - k) : r->SetInt32(&m, f, -7); break;
        // 2^40 does not fit 32 bits, so a value cut to 32 bits on the way would come back as 0.
        // The unsigned case below does the same with 2^50.
        case FieldDescriptor::CPPTYPE_INT64: rep ? r->AddInt64(&m, f, 1LL << 40) : r->SetInt64(&m, f, 1LL << 40); break;
        case FieldDescriptor::CPPTYPE_UINT32: rep ? r->AddUInt32(&m, f, 19204) : r->SetUInt32(&m, f, 19204); break;
        case FieldDescriptor::CPPTYPE_UINT64: rep ? r->AddUInt64(&m, f, 1ULL << 50) : r->SetUInt64(&m, f, 1ULL << 50); break;
        // 0.0625 is 2^-4 and 1.5 is also exact in binary, so the text form brings back the
        // identical number and an exact comparison holds.
        case FieldDescriptor::CPPTYPE_DOUBLE: rep ? r->AddDouble(&m, f, 0.0625) : r->SetDouble(&m, f, 0.0625); break;
        case FieldDescriptor::CPPTYPE_FLOAT: rep ? r->AddFloat(&m, f, 1.5f) : r->SetFloat(&m, f, 1.5f); break;
        case FieldDescriptor::CPPTYPE_BOOL: rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true); break;
        case FieldDescriptor::CPPTYPE_STRING: {
          // The explicit length 2 keeps the leading zero byte, which would otherwise end the
          // literal. Protobuf JSON writes bytes as base64, here "AP8=". Text fields carry their
          // own name, such as "text-uuid", so mixed-up fields differ.
          std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\0\xff", 2) : "text-" + f->name();
          rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_ENUM: {
          // The last declared value differs from the default as long as the enum has more than one
          // value. The index counts declarations, not enum numbers.
          const auto* value = f->enum_type()->value(f->enum_type()->value_count() - 1);
          rep ? r->AddEnum(&m, f, value) : r->SetEnum(&m, f, value);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // The depth limit ends the recursion for message types that contain themselves. At depth
          // 0 a nested message stays unset and a repeated one stays empty, because neither
          // accessor is called.
          if (depth > 0) fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth - 1);
          break;
      }
    }
  }
}

// Non-default values matter here: the JSON printer leaves out plain fields that hold their
// default, so a field lost on the way would otherwise go unnoticed.
TEST(MessagesTest, EveryMessageRoundTripsThroughJsonUnderItsFullName) {
  // The messages are held through their base class and handled by reflection alone, so covering
  // another message takes one more row.
  std::vector<std::pair<std::shared_ptr<Message>, std::string>> messages{
      {std::make_shared<Message_Map>(), "qlm.protocol.Message_Map"},
      {std::make_shared<Message_MapProperty>(), "qlm.protocol.Message_MapProperty"},
      {std::make_shared<Message_BinLocations>(), "qlm.protocol.Message_BinLocations"},
      {std::make_shared<vyr::Message_Scene>(), "qlm.protocol.vyr.Message_Scene"},
      {std::make_shared<vyr::Message_Scene_Changes>(), "qlm.protocol.vyr.Message_Scene_Changes"},
      {std::make_shared<vyr::Message_RobotsStatus>(), "qlm.protocol.vyr.Message_RobotsStatus"},
      {std::make_shared<vyr::Message_VyrCMD>(), "qlm.protocol.vyr.Message_VyrCMD"},
      {std::make_shared<vyr::Message_DispatcherStatus>(), "qlm.protocol.vyr.Message_DispatcherStatus"},
      {std::make_shared<vyr::Message_BlockGroupStatusList>(), "qlm.protocol.vyr.Message_BlockGroupStatusList"},
      {std::make_shared<vyr::Message_DoorsStatus>(), "qlm.protocol.vyr.Message_DoorsStatus"},
      {std::make_shared<vyr::Message_LiftsStatus>(), "qlm.protocol.vyr.Message_LiftsStatus"},
      {std::make_shared<vyr::Message_TerminalsStatus>(), "qlm.protocol.vyr.Message_TerminalsStatus"},
      {std::make_shared<vyr::Message_OrderStatus>(), "qlm.protocol.vyr.Message_OrderStatus"},
  };
  for (auto& entry : messages) {
    Message& original = *entry.first;
    // The expected name is written out by hand, so a changed package or message name fails here
    // even though the round trip would still work.
    EXPECT_EQ(original.GetDescriptor()->full_name(), entry.second);
    // Depth 5 fills the message itself and five levels of messages below it.
    fill(original, 5);
    // Printed once with the names from the .proto file, such as robots_status, and once in the
    // default camel case, robotsStatus. The parser accepts both forms.
    for (bool fieldNames : {true, false}) {
      google::protobuf::util::JsonPrintOptions print;
      print.preserve_proto_field_names = fieldNames;
      std::string json;
      // An assertion, as there is no text to parse after a failed print. It ends the whole test,
      // so later messages are not tried.
      ASSERT_TRUE(google::protobuf::util::MessageToJsonString(original, &json, print).ok()) << entry.second;
      // New() makes an empty message of the same concrete type and hands over ownership, which the
      // unique_ptr takes.
      std::unique_ptr<Message> back(original.New());
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, back.get()).ok()) << entry.second;
      // The comparison is exact, floating-point fields included, and also tells a set field from
      // an unset one where the message tracks presence.
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, *back)) << entry.second << "\n" << json;
    }
  }
}

// Field names the peers send and read, spellings included.
TEST(MessagesTest, JsonUsesThePeersFieldNames) {
  struct Case {
    std::shared_ptr<Message> message;
    std::vector<const char*> names;
  };
  // Each name is searched with its quotes, so "do" is not found inside "doors". Filled text values
  // start with "text-", so they cannot be mistaken for a key either.
  std::vector<Case> cases{
      {std::make_shared<vyr::Message_RobotsStatus>(),
       {"\"robots_status\"", "\"percetage\"", "\"task_status_package\"", "\"closest_target\"", "\"lock_info\"",
        "\"nick_name\"", "\"do\"", "\"di\"", "\"current_map_md5\"", "\"reloc_status\"", "\"connection_status\"",
        "\"robot_shape\"", "\"goods_region\"", "\"has_goods\"", "\"task_status_list\"", "\"string_value\""}},
      {std::make_shared<vyr::Message_VyrCMD>(),
       {"\"robot_cmds\"", "\"uuid\"", "\"name\"", "\"cmd\"", "\"code\"", "\"port\""}},
      {std::make_shared<vyr::Message_DispatcherStatus>(),
       {"\"robots\"", "\"is_under_control\"", "\"cur_order\"", "\"undispatchable_reason\"", "\"dispatchable_status\"",
        "\"cur_map_invalid\"", "\"area_resources_occupied\"", "\"blocks_occupied\"", "\"avoidobs_area_occupied\"",
        "\"path_occupied\"", "\"procbusiness\""}},
      {std::make_shared<vyr::Message_BlockGroupStatusList>(), {"\"status_list\"", "\"holder\""}},
      {std::make_shared<vyr::Message_LiftsStatus>(),
       {"\"lifts\"", "\"lift_current_area\"", "\"doorstatus\"", "\"unavailable_reason\"", "\"error_reason\""}},
      {std::make_shared<vyr::Message_DoorsStatus>(), {"\"doors\"", "\"door_status\"", "\"in_place\"", "\"connected\""}},
      {std::make_shared<vyr::Message_TerminalsStatus>(), {"\"terminals\"", "\"reachable\""}},
      {std::make_shared<vyr::Message_Scene>(),
       {"\"robot_group\"", "\"areas\"", "\"block_group\"", "\"block_name\"", "\"lifts\"", "\"sm_name_list\"",
        "\"doors\"", "\"path_name_list\"", "\"terminals\"", "\"bin_monitors\"", "\"bin_areas\"", "\"robot_id\"",
        "\"map_name\"", "\"md5\"", "\"logical_map\"", "\"advanced_points\"", "\"advanced_blocks\"",
        "\"bin_locations_list\"", "\"bin_location_list\"", "\"point_name\"", "\"pos_group\"", "\"ignore_dir\"",
        "\"tag\""}},
      {std::make_shared<Message_Map>(),
       {"\"header\"", "\"normal_pos_list\"", "\"normal_line_list\"", "\"rssi_pos_list\"", "\"reflector_pos_list\"",
        "\"tag_pos_list\"", "\"advanced_point_list\"", "\"advanced_line_list\"", "\"advanced_curve_list\"",
        "\"advanced_area_list\"", "\"external_device_list\"", "\"map_directory\"", "\"control_pos1\"",
        "\"control_pos2\"", "\"resolution\"", "\"min_pos\""}},
  };
  google::protobuf::util::JsonPrintOptions print;
  // Without this the printer would write camel case, and names with an underscore such as
  // "lock_info" would not be found.
  print.preserve_proto_field_names = true;
  for (auto& c : cases) {
    fill(*c.message, 5);
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*c.message, &json, print).ok());
    for (const char* name : c.names) {
      // The search covers the whole text, so it shows that a key occurs at some depth, not under
      // which parent.
      EXPECT_NE(json.find(name), std::string::npos) << c.message->GetTypeName() << " lacks " << name;
    }
  }
  // A property holds one typed value (readers switch on oneof_value_case()).
  for (const char* name : {"string_value", "bool_value", "int32_value", "uint32_value", "int64_value",
                           "float_value", "double_value"}) {
    // The lookup gives null for an unknown name, and containing_oneof() gives null for a field
    // outside a oneof. Both are asserted before they are dereferenced.
    const FieldDescriptor* f = Message_MapProperty::descriptor()->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    ASSERT_NE(f->containing_oneof(), nullptr) << name;
    EXPECT_EQ(f->containing_oneof()->name(), "oneof_value") << name;
  }
}

// The input does not come from the printer, so this catches a renamed field that a round trip
// would miss, because there both directions change together.
TEST(MessagesTest, RobotStatusWrittenByHandParses) {
  const char* json = R"({"robots_status": [{
    "uuid": "AMR-01",
    "header": {"data_nsec": "1700000000000000000", "pub_nsec": "1700000000000000000"},
    "localization": {"x": 1.23456, "y": -2.5, "angle": 1.5708, "confidence": 0.98},
    "moves_status": {
      "task_status": 2,
      "closest_target": "LM3",
      "task_status_package": {"source_name": "LM2", "target_name": "LM3", "percentage": 0.3,
                              "task_status_list": [{"task_id": "t-1", "type": 0, "status": "RUNNING"}]},
      "blocked": true, "block_reason": 4, "slowed": false,
      "robot_shape": {"shape": 1, "head": 0.45, "tail": 0.45, "width": 0.62, "radius": 0},
      "goods_region": {"name": "sim", "point": [{"x": 0, "y": 0}]},
      "containers": [{"container_name": "0", "goods_id": "G-7", "has_goods": true}],
      "info": "{\"pickingRobotInfo\":{\"trays\":[]}}"},
    "battery": {"percetage": 0.0625, "charge_voltage": 48.2, "charge_current": -0.0625,
                "max_charge_voltage": 54.6, "max_charge_current": 20, "is_charging": true},
    "lock_info": {"locked": true, "nick_name": "dispatcher"},
    "do": [{"id": 1, "status": true}],
    "di": [{"id": 2, "status": false}],
    "reloc_status": 1, "connection_status": 1, "is_simulation": true,
    "current_map": "floor1", "current_map_md5": "0123456789abcdef0123456789abcdef",
    "fatals": "[]", "errors": "[{\"52105\":1700000000,\"desc\":\"blocked\",\"times\":2}]",
    "warnings": "[]", "notices": "[]",
    "params": [{"key": "vehicle_id", "string_value": "\"AMR-01\""}, {"key": "emergency", "string_value": "false"}]
  }]})";
  vyr::Message_RobotsStatus all;
  google::protobuf::util::JsonParseOptions strict;  // unknown names fail
  // Parsing fails on an unknown key or a value of the wrong type, and the status message then
  // tells which.
  auto status = google::protobuf::util::JsonStringToMessage(json, &all, strict);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(all.robots_status_size(), 1);
  const vyr::Message_RobotStatus& s = all.robots_status(0);
  EXPECT_EQ(s.uuid(), "AMR-01");
  // The JSON holds this number as a quoted string, the protobuf form for 64-bit integers. It lies
  // above 2^53, where a reader going through double could lose digits.
  EXPECT_EQ(s.header().pub_nsec(), 1700000000000000000ull);
  EXPECT_DOUBLE_EQ(s.localization().x(), 1.23456);
  // The JSON gives this enum as the number 2, while the task list checked below gives it as the
  // name "RUNNING". Both forms must arrive at the same value.
  EXPECT_EQ(s.moves_status().task_status(), Message_MoveStatus::RUNNING);
  EXPECT_EQ(s.moves_status().closest_target(), "LM3");
  EXPECT_EQ(s.moves_status().task_status_package().source_name(), "LM2");
  EXPECT_EQ(s.moves_status().task_status_package().task_status_list(0).status(), Message_MoveStatus::RUNNING);
  EXPECT_EQ(s.moves_status().block_reason(), 4);
  EXPECT_EQ(s.moves_status().robot_shape().shape(), 1u);
  EXPECT_TRUE(s.moves_status().containers(0).has_goods());
  EXPECT_DOUBLE_EQ(s.battery().percetage(), 0.0625);
  EXPECT_TRUE(s.battery().is_charging());
  EXPECT_EQ(s.lock_info().nick_name(), "dispatcher");
  // `do` is a C++ keyword, so the generated accessor is do_() and its size do__size(). The JSON
  // key remains "do".
  ASSERT_EQ(s.do__size(), 1);
  EXPECT_TRUE(s.do_(0).status());
  EXPECT_EQ(s.di(0).id(), 2u);
  EXPECT_EQ(s.reloc_status(), 1u);
  EXPECT_EQ(s.connection_status(), 1u);
  EXPECT_EQ(s.current_map_md5().size(), 32u);
  EXPECT_EQ(s.params(1).key(), "emergency");
  // The value is the text "false", not a boolean. The quotes in the JSON select string_value, and
  // the parser must not convert it.
  EXPECT_EQ(s.params(1).string_value(), "false");
}

}  // namespace
}  // namespace protocol
}  // namespace qlm
