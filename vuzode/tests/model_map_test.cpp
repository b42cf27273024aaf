// The flat parameter map of a model: key forms, enabled lists, repeat lists,
// whole-list entries, typed reads of a caller's map and the per-device map.
#include <gtest/gtest.h>

#include "chasis/model.h"
#include "model_test_util.h"
#include "support/log_capture.h"

using chasis_test::fromJson;
using qlm::chasis::Model;
using qlm::chasis::ParamMap;
using qlm::utils::globaldata::Any;
using namespace qlm::protocol::model;

namespace {

using Texts = std::vector<std::string>;

// A device parameter "<key>" that is an array with one int32 element.
std::string arrayEntry(const std::string& key, bool isVector = false) {
  return R"({"key":")" + key + R"(","type":"arrayParam","isVector":)" + (isVector ? "true" : "false") +
         R"(,"arrayParam":{"params":[{"key":"v","type":"int32","int32Value":1}]}})";
}

// Wraps the parameters into type T and its enabled device D, so their map keys begin with "T.D.".
Message_Model modelWithDeviceParams(const std::string& params) {
  return fromJson<Message_Model>(R"({"model":"m","deviceTypes":[{"name":"T","maxCount":2,"devices":[
      {"name":"D","isEnable":true,"deviceParams":[)" + params + "]}]}]}");
}

template <typename T>
T read(const ParamMap& map, const std::string& key) {
  return Model::getModelParam<T>(map, key);
}

}  // namespace

// Disabled devices get entries too; the lists are what tell them apart. A type without enabled
// devices has an empty list, not a missing one, and is left out of validDeviceTypeVec.
TEST(ModelMap, EnabledDevicesAndValidTypes) {
  const auto model = fromJson<Message_Model>(R"({"model":"robot","deviceTypes":[
      {"name":"laser","maxCount":4,"devices":[{"name":"laser","isEnable":true},{"name":"laser-2"}]},
      {"name":"camera","devices":[{"name":"cam"}]}]})");
  ParamMap map;
  Model::updateModelMap(map, model);
  EXPECT_EQ(read<std::string>(map, "model"), "robot");
  EXPECT_EQ(read<unsigned int>(map, "laser.maxCount"), 4u);
  EXPECT_EQ(read<std::string>(map, "laser.laser-2.name"), "laser-2");
  // laser-2 does not mention isEnable, and the entry is written as false all the same.
  EXPECT_FALSE(read<bool>(map, "laser.laser-2.isEnable"));
  EXPECT_EQ(read<Texts>(map, "laser.device_enable_vec"), Texts{"laser"});
  EXPECT_TRUE(map.exist("camera.device_enable_vec"));
  EXPECT_TRUE(read<Texts>(map, "camera.device_enable_vec").empty());
  EXPECT_EQ(read<Texts>(map, "validDeviceTypeVec"), Texts{"laser"});

  // A later model without laser-2: its entries stay, the lists are rewritten.
  Model::updateModelMap(map, fromJson<Message_Model>(R"({"deviceTypes":[{"name":"laser","devices":[{"name":"laser"}]}]})"));
  EXPECT_EQ(read<std::string>(map, "laser.laser-2.name"), "laser-2");
  // The later model names laser without isEnable, so both lists become empty although older
  // entries remain in the map.
  EXPECT_TRUE(read<Texts>(map, "laser.device_enable_vec").empty());
  EXPECT_TRUE(read<Texts>(map, "validDeviceTypeVec").empty());
}

// A key belongs to the family of a repeatable key when it is that key itself, or that key followed
// by "-" and nothing but digits. So io-12 and even the bare io- belong to io, while io-a and io1
// do not.
TEST(ModelMap, RepeatListsOfDeviceParameters) {
  struct Case {
    std::vector<std::string> keys;  // device parameter keys in order; the first "*" marks the repeatable one
    std::string repeatable;
    Texts expected;
  };
  // The second case shows that the repeatable key leads its list even when a member stands before
  // it. The others keep their order in the file and are not sorted by number. The last three cases
  // hold keys with characters that a pattern would read as special.
  const std::vector<Case> cases = {
      {{"*io", "io-1", "x", "io-12", "io-", "io-a", "io1"}, "io", {"io", "io-1", "io-12", "io-"}},
      {{"io-1", "*io"}, "io", {"io", "io-1"}},
      {{"*a(", "a(-1", "a-1"}, "a(", {"a(", "a(-1"}},
      {{"*[", "[-2", "*", "*-3"}, "[", {"[", "[-2"}},
      {{"*a.c", "abc-1", "a.c-2"}, "a.c", {"a.c", "a.c-2"}},
  };
  for (const Case& c : cases) {
    std::string params;
    for (const std::string& k : c.keys) {
      if (!params.empty()) params += ",";
      // The star is a marker just when the rest equals the repeatable key. In the fourth case "*"
      // and "*-3" therefore stay literal keys, while "*[" becomes "[".
      const bool repeatable = k[0] == '*' && k.size() > 1 && k.substr(1) == c.repeatable;
      params += arrayEntry(repeatable ? k.substr(1) : k, repeatable);
    }
    ParamMap map;
    Model::updateModelMap(map, modelWithDeviceParams(params));
    EXPECT_EQ(read<Texts>(map, "T.D." + c.repeatable + "-vectoR"), c.expected) << c.repeatable;
  }
}

// An array whose elements share one type gets, besides an entry per element, a list under its own
// key. Repeatable parameters add two lists: the suffix "-vectoR" holds the keys and
// "-vectoR-valuE" the values.
TEST(ModelMap, ArrayAndComboEntries) {
  const auto model = modelWithDeviceParams(R"(
      {"key":"pos","type":"arrayParam","arrayParam":{"params":[
        {"key":"x","type":"double","doubleValue":0.5},{"key":"y","type":"double","doubleValue":1.5}]}},
      {"key":"mixed","type":"arrayParam","arrayParam":{"params":[
        {"key":"a","type":"int32","int32Value":3},{"key":"b","type":"double","doubleValue":2}]}},
      {"key":"io","type":"arrayParam","arrayParam":{"params":[
        {"key":"in","type":"uint32","uint32Value":1,"isVector":true},{"key":"in-2","type":"uint32","uint32Value":5},
        {"key":"name","type":"string","stringValue":"s"},{"key":"raw","type":"bytes","bytesValue":"AAE="},
        {"key":"kind","type":"enum"}]}},
      {"key":"mode","type":"comboParam","isVector":true,"comboParam":{"childKey":"fast","childParams":[
        {"key":"fast","params":[{"key":"v","type":"float","floatValue":1.5}]}]}},
      {"key":"mode-1","type":"comboParam","comboParam":{"childKey":"slow","childParams":[{"key":"slow"}]}})");
  ParamMap map;
  Model::updateModelMap(map, model);
  EXPECT_EQ(read<double>(map, "T.D.pos.y"), 1.5);
  EXPECT_EQ(read<std::vector<double>>(map, "T.D.pos"), (std::vector<double>{0.5, 1.5}));
  EXPECT_FALSE(map.exist("T.D.mixed"));  // elements of two types give no whole-list entry
  EXPECT_EQ(read<int>(map, "T.D.mixed.a"), 3);
  EXPECT_EQ(read<Texts>(map, "T.D.io.in-vectoR"), (Texts{"in", "in-2"}));
  EXPECT_EQ(read<std::vector<unsigned int>>(map, "T.D.io.in-vectoR-valuE"), (std::vector<unsigned int>{1, 5}));
  // The expected string is built with a length because its first byte is NUL, and a plain literal
  // would end there.
  EXPECT_EQ(read<std::string>(map, "T.D.io.raw"), std::string("\0\1", 2));
  // The entry of a combo holds the key of the selected child. The child's parameters lie one level
  // below, under that key.
  EXPECT_EQ(read<std::string>(map, "T.D.mode"), "fast");
  EXPECT_EQ(read<float>(map, "T.D.mode.fast.v"), 1.5f);
  EXPECT_EQ(read<std::vector<float>>(map, "T.D.mode.fast"), std::vector<float>{1.5f});
  EXPECT_EQ(read<Texts>(map, "T.D.mode-vectoR"), (Texts{"mode", "mode-1"}));
  // The values of a combo family are the selected child keys, one for each member.
  EXPECT_EQ(read<Texts>(map, "T.D.mode-vectoR-valuE"), (Texts{"fast", "slow"}));

  // Reads of another kind or of a type outside the table are logged and
  // give the default value.
  qlm_test::LogCapture log;
  // "kind" is an enum without a value, so its entry exists but is empty and is logged with the
  // type void. The missing key two lines on is a warning, not an error.
  EXPECT_EQ(read<double>(map, "T.D.io.kind"), 0.0);
  EXPECT_EQ(read<std::string>(map, "T.D.pos.x"), "");
  EXPECT_EQ(read<int>(map, "T.D.nothing"), 0);
  const std::string text = log.text();
  EXPECT_NE(text.find("error|Quelmar|qlm::chasis::Model::getModelParam|getModelParam 'T.D.io.kind' value type is 'void' not  'double'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning|Quelmar|qlm::chasis::Model::getModelParam|getModelParam not find 'T.D.nothing'"),
            std::string::npos)
      << text;
}

// The keys of this map are relative to the device, without the type and device names in front.
TEST(ModelMap, DeviceParamMapKeepsFirstTypeOfMixedLists) {
  const auto device = fromJson<Message_Device>(R"({"name":"D","isEnable":true,"deviceParams":[
      {"key":"mixed","arrayParam":{"params":[{"key":"a","type":"int32","int32Value":3},
                                             {"key":"b","type":"double","doubleValue":2}]}},
      {"key":"c","comboParam":{"childKey":"k","childParams":[{"key":"k","params":[{"key":"s","type":"ip","stringValue":"1.2.3.4"}]}]}}]})");
  const auto map = Model::getDeviceParamMap(device);
  EXPECT_TRUE(map.at("isEnable").anyCast<bool>());
  EXPECT_EQ(map.at("name").anyCast<std::string>(), "D");
  // Unlike updateModelMap, which makes no list for mixed elements, this map has one. It holds the
  // double 2 of element b and leaves out the int32 3 of element a.
  EXPECT_EQ(map.at("mixed").anyCast<std::vector<double>>(), std::vector<double>{2});
  EXPECT_EQ(map.at("mixed.a").anyCast<int>(), 3);
  EXPECT_EQ(map.at("c").anyCast<std::string>(), "k");
  // A parameter of type "ip" is carried as a plain string, alone and in the list of its child.
  EXPECT_EQ(map.at("c.k.s").anyCast<std::string>(), "1.2.3.4");
  EXPECT_EQ(map.at("c.k").anyCast<Texts>(), Texts{"1.2.3.4"});
}

// The type word picks the element kind, and values of another kind are dropped, not converted:
// Any(2) holds an int and not a long long, so 1, 2, 3 gives 1 and 3. A word without a list form
// gives a null value.
TEST(ModelMap, VectValueKeepsOnlyTheElementKind) {
  const Any list = Model::vectValue("int64", {Any(1LL), Any(2), Any(3LL)});
  EXPECT_EQ(list.anyCast<std::vector<long long>>(), (std::vector<long long>{1, 3}));
  EXPECT_TRUE(Model::vectValue("enum", {Any(1)}).isNull());
  EXPECT_EQ(Model::vectValue("bool", {Any(true), Any(false)}).anyCast<std::vector<bool>>(),
            (std::vector<bool>{true, false}));
}
