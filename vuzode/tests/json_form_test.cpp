// The JSON text form of the robot model: defaults written, lowerCamelCase
// keys, 64-bit numbers as strings, both key spellings read, unknown keys
// ignored, and byte-identical output for equal models.
#include <gtest/gtest.h>

#include "chasis/json_form.h"
#include "model_test_util.h"

using chasis_test::fromJson;
using qlm::chasis::jsonform::compact;
using namespace qlm::protocol::model;

TEST(JsonForm, WritesEveryFieldInDeclarationOrder) {
  const auto model = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"laser"}]})");
  EXPECT_EQ(compact(model),
            R"({"deviceTypes":[{"devices":[],"name":"laser","desc":"","minCount":0,"maxCount":0}],"model":""})");

  const auto param = fromJson<Message_Param>(
      R"({"key":"k","type":"int64","int64Value":"-9007199254740993","uint64Maxvalue":"18446744073709551615"})");
  EXPECT_EQ(compact(param),
            R"({"key":"k","type":"int64","unit":"","desc":"","isVector":false,"int64Value":"-9007199254740993",)"
            R"("uint64Maxvalue":"18446744073709551615"})");
}

TEST(JsonForm, ReadsBothKeySpellingsAndIgnoresUnknownKeys) {
  const auto camel = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"a","maxCount":2}],"model":"m"})");
  const auto declared =
      fromJson<Message_Model>(R"({"device_types":[{"name":"a","max_count":2,"fromNewerWriter":1}],"model":"m","x":[]})");
  EXPECT_EQ(compact(camel), compact(declared));

  Message_Model untouched = camel;
  std::string error;
  EXPECT_FALSE(qlm::chasis::jsonform::parse(R"({"deviceTypes":"not a list"})", untouched, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(compact(untouched), compact(camel));
}

TEST(JsonForm, ValueOfAnotherMemberReadsAsZero) {
  const auto param = fromJson<Message_Param>(R"({"key":"k","type":"int32","doubleValue":2.5})");
  EXPECT_EQ(param.int32_value(), 0);
  const auto combo = fromJson<Message_DeviceParam>(R"({"key":"c","type":"comboParam"})");
  EXPECT_FALSE(combo.has_combo_param());
}

TEST(JsonForm, EqualModelsPrintByteIdentical) {
  // The same model written with other key spellings, key order and white
  // space prints the same bytes, so its MD5 is the same.
  const std::string a = R"({"model":"r","deviceTypes":[{"name":"t","devices":[{"name":"d","isEnable":true,
      "deviceParams":[{"key":"p","type":"arrayParam","arrayParam":{"params":[
        {"key":"x","type":"double","doubleValue":0.1,"doubleMaxvalue":5},
        {"key":"b","type":"bytes","bytesValue":"AAEC"}]}}]}]}]})";
  const std::string b = R"({ "device_types" : [ { "devices" : [ { "device_params" : [ { "array_param" : {
      "params" : [ { "double_maxvalue" : 5.0, "double_value" : 1e-1, "type" : "double", "key" : "x" },
                   { "key" : "b", "bytes_value" : "AAEC", "type" : "bytes" } ] },
      "type" : "arrayParam", "key" : "p" } ], "is_enable" : true, "name" : "d" } ], "name" : "t" } ],
      "model" : "r" })";
  const std::string first = compact(fromJson<Message_Model>(a));
  EXPECT_EQ(first, compact(fromJson<Message_Model>(b)));
  EXPECT_EQ(first, compact(fromJson<Message_Model>(first)));  // a round trip changes nothing
}
