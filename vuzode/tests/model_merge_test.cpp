// Merging registered device types into model files, combining registrations,
// comparing models and the key rules.
#include <gtest/gtest.h>

#include "chasis/model.h"
#include "model_test_util.h"
#include "support/log_capture.h"

using chasis_test::fromJson;
using chasis_test::keysOf;
using qlm::chasis::Model;
using namespace qlm::protocol::model;

namespace {

// A device holding one array parameter "arr" with the given typed params.
Message_Device deviceWithArray(const std::string& params) {
  // The params text must be a whole JSON array with its brackets, "[]" when there are none.
  return fromJson<Message_Device>(R"({"name":"d","deviceParams":[{"key":"arr","type":"arrayParam","arrayParam":{"params":)" +
                                  params + "}}]}");
}

// Returns a reference into the device, so the device must outlive its use. The index is not
// checked here; a test that passes one must know that the element exists.
const Message_Param& arrayParam(const Message_Device& d, int i) { return d.device_params(0).array_param().params(i); }

}  // namespace

// The registrations in code decide which types exist and what their description and counts are,
// while the file decides which devices there are.
TEST(CodeMerge, FileTypesFollowTheRegistrations) {
  const auto code = fromJson<Message_Model>(R"({"deviceTypes":[
      {"name":"chassis","desc":"code","maxCount":1,"devices":[{"name":"tpl","pluginFlag":true}]},
      {"name":"laser","maxCount":4,"devices":[{"name":"laser"}]}]})");
  const auto file = fromJson<Message_Model>(R"({"model":"robot-7","deviceTypes":[
      {"name":"old","devices":[{"name":"x"}]},
      {"name":"chassis","desc":"file","maxCount":9,"devices":[{"name":"c1","isEnable":true},{"name":"c2"}]}]})");

  // The registrations come first here, while mergeDevice takes the file's device first and changes
  // it in place.
  const Message_Model merged = Model::codeMerge2(code, file);

  EXPECT_EQ(merged.model(), "robot-7");
  ASSERT_EQ(merged.device_types_size(), 2);  // "old" dropped, "laser" added
  const auto& chassis = merged.device_types(0);
  EXPECT_EQ(chassis.name(), "chassis");
  EXPECT_EQ(chassis.desc(), "code");
  // The registered limit 1 replaces the file's 9.
  EXPECT_EQ(chassis.max_count(), 1u);
  // The registered device "tpl" serves as the template for c1 and c2 and does not appear as a
  // device itself. Both take over its pluginFlag, although their names differ from it.
  ASSERT_EQ(chassis.devices_size(), 2);  // the file's devices, each merged with the template
  EXPECT_EQ(chassis.devices(0).name(), "c1");
  EXPECT_TRUE(chassis.devices(0).is_enable());
  EXPECT_TRUE(chassis.devices(1).plugin_flag());
  // The file has no laser type, so the registered one is taken over exactly as it is.
  EXPECT_TRUE(Model::compareMessage(&merged.device_types(1), &code.device_types(1)));
}

TEST(CodeMerge, FamilyMembersMergeWithTheirTemplate) {
  // laser-3 belongs to the family laser; without a file entry laser the
  // template is appended too.
  auto file = deviceWithArray(R"([{"key":"laser-3","type":"int32","int32Value":7},
                                  {"key":"other","type":"int32","int32Value":1}])");
  const auto code = deviceWithArray(R"([{"key":"laser","type":"int32","isVector":true,"desc":"a laser"}])");
  // The parameter "other" has no registration and disappears. laser-3 stays because the repeatable
  // laser covers it.
  Model::mergeDevice(file, code, true);
  const auto& params = file.device_params(0).array_param().params();
  EXPECT_EQ(keysOf(params), (std::vector<std::string>{"laser-3", "laser"}));
  // The value comes from the file and the description from the template.
  EXPECT_EQ(params.Get(0).int32_value(), 7);
  EXPECT_EQ(params.Get(0).desc(), "a laser");

  // A registered member beside its template is not an entry of its own.
  auto empty = deviceWithArray("[]");
  const auto both = deviceWithArray(R"([{"key":"laser","type":"int32","isVector":true},
                                        {"key":"laser-1","type":"int32"}])");
  Model::mergeDevice(empty, both, true);
  // Only the template is added to an empty list. laser-1 is already covered by the family of
  // laser, so it does not become a second entry.
  EXPECT_EQ(keysOf(empty.device_params(0).array_param().params()), (std::vector<std::string>{"laser"}));
}

TEST(CodeMerge, KeysWithPatternCharactersAreTakenLiterally) {
  // Keys come from files: "(", "[", "*" and "." are plain characters.
  auto file = deviceWithArray(R"([{"key":"a(-1","type":"int32"},{"key":"[-2","type":"int32"},
                                  {"key":"abc-1","type":"int32"},{"key":"x*-4","type":"int32"}])");
  const auto code = deviceWithArray(R"([{"key":"a(","type":"int32","isVector":true},
                                        {"key":"[","type":"int32","isVector":true},
                                        {"key":"a.c","type":"int32","isVector":true},
                                        {"key":"x*","type":"int32","isVector":true}])");
  // The result follows the order of the registrations. Within a family the file's members come
  // first and the template is appended behind them, hence "a(-1" before "a(". No member of "a.c"
  // is in the file, so its template stands alone.
  Model::mergeDevice(file, code, true);
  // abc-1 is no member of the family "a.c": it is dropped, not merged.
  EXPECT_EQ(keysOf(file.device_params(0).array_param().params()),
            (std::vector<std::string>{"a(-1", "a(", "[-2", "[", "a.c", "x*-4", "x*"}));
}

// Each of the three parameter texts is a single JSON object; the test puts the brackets of the
// list around the first two.
struct LimitCase {
  const char* name;
  const char* fileParam;
  const char* codeParam;
  const char* expectedParam;
  const char* logLine;  // expected log line, empty for none
};

// Each case merges a single parameter, so index 0 of the merged list is the result to look at.
class LimitMerge : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitMerge, ClampsAndLogs) {
  const LimitCase& c = GetParam();
  qlm_test::LogCapture log;
  auto file = deviceWithArray(std::string("[") + c.fileParam + "]");
  const auto code = deviceWithArray(std::string("[") + c.codeParam + "]");
  Model::mergeDevice(file, code, true);
  const auto expected = fromJson<Message_Param>(c.expectedParam);
  // The whole parameter is compared, so limits or units that were wrongly copied or lost show up
  // as well as a wrong value.
  EXPECT_TRUE(Model::compareMessage(&arrayParam(file, 0), &expected))
      << qlm::chasis::jsonform::compact(arrayParam(file, 0));
  // For an empty text the log is not looked at.
  if (*c.logLine) {
    EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
  }
}

// The upper case turns 150 into 100 and the lower one -2.5 into 0.5. With a minimum of 5 and no
// maximum, the maximum reads as 0; 5 > 0 makes a contradictory range, so it is logged, the file's
// 150 stays and no limit is copied. When neither limit is set, 99 stays, although both would read
// as 0. A changed type drops the file's parameter altogether, its unit included.
INSTANTIATE_TEST_SUITE_P(
    MergeMaxMin, LimitMerge,
    ::testing::Values(
        LimitCase{"ClampToUpper", R"({"key":"speed","type":"int32","int32Value":150})",
                  R"({"key":"speed","type":"int32","int32Value":1,"int32Minvalue":0,"int32Maxvalue":100})",
                  R"({"key":"speed","type":"int32","int32Value":100,"int32Minvalue":0,"int32Maxvalue":100})",
                  "warning|Quelmar|qlm::chasis::Model::mergeMaxMinParams|model param 'speed' value:150 > "
                  "maxValue:100 set value=100"},
        LimitCase{"ClampToLower", R"({"key":"acc","type":"double","doubleValue":-2.5})",
                  R"({"key":"acc","type":"double","doubleMinvalue":0.5,"doubleMaxvalue":3})",
                  R"({"key":"acc","type":"double","doubleValue":0.5,"doubleMinvalue":0.5,"doubleMaxvalue":3})",
                  "model param 'acc' value:-2.5 < minValue:0.5 set value=0.5"},
        LimitCase{"MinAboveAbsentMaxKeepsFile", R"({"key":"speed","type":"int32","int32Value":150})",
                  R"({"key":"speed","type":"int32","int32Minvalue":5})",
                  R"({"key":"speed","type":"int32","int32Value":150})",
                  "error|Quelmar|qlm::chasis::Model::mergeMaxMinParams|model param 'speed' minValue:5 > maxValue:0"},
        LimitCase{"NoLimitsNoClamp", R"({"key":"n","type":"uint64","uint64Value":"99"})",
                  R"({"key":"n","type":"uint64"})", R"({"key":"n","type":"uint64","uint64Value":"99"})", ""},
        LimitCase{"TypeChangeTakesRegistration", R"({"key":"k","type":"int32","int32Value":7,"unit":"mm"})",
                  R"({"key":"k","type":"double","doubleValue":1.5,"unit":"m"})",
                  R"({"key":"k","type":"double","doubleValue":1.5,"unit":"m"})", ""}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// The child "old" is not registered and is dropped, and "b" is added from the registration. The
// file's selection pointed at the dropped child, so the registered "a" has to take its place.
TEST(CodeMerge, ComboTakesRegisteredChildrenAndChildKey) {
  auto file = fromJson<Message_Device>(R"({"name":"d","deviceParams":[{"key":"mode","type":"comboParam",
      "comboParam":{"childKey":"old","childParams":[{"key":"old"},{"key":"a","params":[{"key":"v","type":"int32","int32Value":3}]}]}}]})");
  const auto code = fromJson<Message_Device>(R"({"name":"d","deviceParams":[{"key":"mode","type":"comboParam",
      "comboParam":{"childKey":"a","childParams":[{"key":"a","desc":"A","params":[{"key":"v","type":"int32"}]},{"key":"b"}]}}]})");
  Model::mergeDevice(file, code, true);
  const auto& combo = file.device_params(0).combo_param();
  EXPECT_EQ(combo.child_key(), "a");
  EXPECT_EQ(keysOf(combo.child_params()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(combo.child_params(0).desc(), "A");
  EXPECT_EQ(combo.child_params(0).params(0).int32_value(), 3);  // the file's value stays
}

// The vertex child is an exception to the rule that the registration decides the parameters. Its
// points p0 and p1 stay, and the registered q is not added.
TEST(CodeMerge, ShapeVertexKeepsTheFilePoints) {
  auto file = fromJson<Message_Device>(R"({"name":"d","deviceParams":[{"key":"shape","type":"comboParam",
      "comboParam":{"childKey":"vertex","childParams":[
        {"key":"vertex","params":[{"key":"p0","type":"double","doubleValue":1},{"key":"p1","type":"double","doubleValue":2}]},
        {"key":"rectangle","params":[{"key":"old","type":"double"}]}]}}]})");
  const auto code = fromJson<Message_Device>(R"({"name":"d","deviceParams":[{"key":"shape","type":"comboParam",
      "comboParam":{"childKey":"rectangle","childParams":[
        {"key":"vertex","params":[{"key":"q","type":"double"}]},
        {"key":"rectangle","params":[{"key":"width","type":"double"}]}]}}]})");
  Model::mergeDevice(file, code, true);
  const auto& combo = file.device_params(0).combo_param();
  // The file's selection stays here, since vertex is among the registered children, although the
  // registration itself selects rectangle.
  EXPECT_EQ(combo.child_key(), "vertex");
  EXPECT_EQ(keysOf(combo.child_params(0).params()), (std::vector<std::string>{"p0", "p1"}));
  // The rectangle child follows the normal rule: the unregistered "old" goes and "width" comes in.
  EXPECT_EQ(keysOf(combo.child_params(1).params()), (std::vector<std::string>{"width"}));
}

// A device parameter counts as an array or a combo by the value it holds
// when its type text is left out; its values meet the registration's.
TEST(CodeMerge, DeviceParamWithoutTypeTextKeepsItsValues) {
  struct Case {
    const char* name;
    const char* file;
    const char* code;
  };
  const Case cases[] = {
      {"array", R"({"key":"p","arrayParam":{"params":[{"key":"v","type":"uint32","uint32Value":5}]}})",
       R"({"key":"p","type":"arrayParam","arrayParam":{"params":[{"key":"v","type":"uint32","uint32Value":8787}]}})"},
      {"combo",
       R"({"key":"p","comboParam":{"childKey":"c","childParams":[{"key":"c","params":[{"key":"v","type":"uint32","uint32Value":5}]}]}})",
       R"({"key":"p","type":"comboParam","comboParam":{"childKey":"c","childParams":[{"key":"c","params":[{"key":"v","type":"uint32","uint32Value":8787}]}]}})"},
  };
  for (const Case& c : cases) {
    // Adds the case name to each failure message inside the loop, since both cases share the same
    // checks.
    SCOPED_TRACE(c.name);
    auto file = fromJson<Message_Device>(std::string(R"({"name":"d","deviceParams":[)") + c.file + "]}");
    const auto code = fromJson<Message_Device>(std::string(R"({"name":"d","deviceParams":[)") + c.code + "]}");
    Model::mergeDevice(file, code, true);
    // A fatal check, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(file.device_params_size(), 1);
    const Message_DeviceParam& p = file.device_params(0);
    // The file left its type text out, so the merged parameter takes the one of the registration.
    EXPECT_EQ(p.type(), code.device_params(0).type());
    const Message_Param& v = p.has_array_param() ? p.array_param().params(0) : p.combo_param().child_params(0).params(0);
    // The file's 5 must win over the registered 8787. Had the missing type text been treated as a
    // change of type, the registered value would stand here.
    EXPECT_EQ(v.uint32_value(), 5u);
  }
}

// Both sides repeat the key "a". The first entry of the file wins, so the value is 1 and not 2,
// and the repeated registration does not add a second "a". The merge goes on after the finding, as
// the added "b" shows.
TEST(CodeMerge, RepeatedKeysAreLoggedAndSkipped) {
  qlm_test::LogCapture log;
  auto file = deviceWithArray(R"([{"key":"a","type":"int32","int32Value":1},{"key":"a","type":"int32","int32Value":2}])");
  const auto code = deviceWithArray(R"([{"key":"a","type":"int32"},{"key":"a","type":"int32"},{"key":"b","type":"int32"}])");
  Model::mergeDevice(file, code, true);
  EXPECT_EQ(keysOf(file.device_params(0).array_param().params()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(arrayParam(file, 0).int32_value(), 1);
  const std::string text = log.text();
  EXPECT_NE(text.find("error|Quelmar|qlm::chasis::Model::mergeParams|a redefine"), std::string::npos) << text;
}

// The counts 3 and 1 give a maximum of 1, and 0 and 2 give a minimum of 2. The first registration
// has no description, so it takes the one of the second.
TEST(MergeDeviceType, CombinesTwoRegistrations) {
  auto first = fromJson<Message_DeviceType>(R"({"name":"t","maxCount":3,"minCount":0,
      "devices":[{"name":"d","deviceParams":[{"key":"extra","type":"arrayParam","arrayParam":{}}]}]})");
  const auto second = fromJson<Message_DeviceType>(R"({"name":"t","desc":"D","maxCount":1,"minCount":2,
      "devices":[{"name":"d","pluginFlag":true},{"name":"e"}]})");
  Model::mergeDeviceType(first, second);
  EXPECT_EQ(first.max_count(), 1u);
  EXPECT_EQ(first.min_count(), 2u);
  EXPECT_EQ(first.desc(), "D");
  // Devices are matched by name: the two entries "d" become one, which also gains the pluginFlag,
  // and "e" is added.
  ASSERT_EQ(first.devices_size(), 2);
  EXPECT_TRUE(first.devices(0).plugin_flag());
  EXPECT_EQ(first.devices(0).device_params_size(), 1);  // no pruning between registrations
}

// Types are matched by name and not by position. "a" moves from first to last place and is not
// listed, while "b" is listed for its changed maxCount.
TEST(CompareModels, ListsChangedThenAddedThenRemovedTypes) {
  const auto oldModel = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"a"},{"name":"b","maxCount":1},{"name":"gone"}]})");
  const auto newModel = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"new"},{"name":"b","maxCount":2},{"name":"a"}]})");
  EXPECT_EQ(Model::compareModelDevicesType(newModel, oldModel), (std::vector<std::string>{"b", "new", "gone"}));
  Message_DeviceType t;
  // Messages of two different types are never equal, and the comparison answers false instead of
  // failing.
  EXPECT_FALSE(Model::compareMessage(&newModel, &t));
  EXPECT_TRUE(Model::compareMessage(&oldModel.device_types(0), &newModel.device_types(2)));
}

// A finding is reported with its path of type, device and parameter, joined by dots.
TEST(CheckModelKeys, ReportsTheLastFinding) {
  std::string error;
  const auto repeated = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"T","devices":[{"name":"D","deviceParams":[
      {"key":"p","type":"arrayParam","arrayParam":{}},{"key":"p","type":"arrayParam","arrayParam":{}}]}]}]})");
  EXPECT_FALSE(Model::checkModelKeys(repeated, error));
  EXPECT_EQ(error, "T.D.p redefine");

  // The string is emptied between the checks so that a text left from the previous one cannot pass
  // for a new finding.
  error.clear();
  // This model has two faults: the key "q" repeated inside child "x", and a childKey "z" that
  // names no child. The text that remains is the one about the childKey.
  const auto badChild = fromJson<Message_Model>(R"({"deviceTypes":[{"name":"T","devices":[{"name":"D","deviceParams":[
      {"key":"c","comboParam":{"childKey":"z","childParams":[{"key":"x","params":[{"key":"q"},{"key":"q"}]}]}}]}]}]})");
  EXPECT_FALSE(Model::checkModelKeys(badChild, error));
  EXPECT_EQ(error, "T.D.c child key:z not exist");

  error.clear();
  // A type without devices has no keys that could clash, so it passes.
  EXPECT_TRUE(Model::checkModelKeys(fromJson<Message_Model>(R"({"deviceTypes":[{"name":"T"}]})"), error));
}
