// Reads of the store's own parameter map: the axis translation of shape and
// "basic" coordinates, the list queries, the path look-up in a model message
// and the update of one parameter value.
#include <gtest/gtest.h>

#include <atomic>

#include "chasis/model.h"
#include "model_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/code.h"
#include "utils/filesystem.h"

using chasis_test::fromJson;
using qlm::chasis::Model;
using qlm::utils::globaldata::Any;
using namespace qlm::protocol::model;

namespace {

using Texts = std::vector<std::string>;

// List elements are stored flat: the entry marked isVector holds element 0 and its followers carry
// "-1", "-2" and so on in their keys, so "pts" is the list 1, 2, 3, 4. The shape's childKey picks
// "rectangle", yet the tests also read "vertex" and "circle" by path, so those children need
// values too. The sums expected in the tests are worked out from these numbers.
const char kModel[] = R"({"model":"q","deviceTypes":[
  {"name":"chassis","devices":[{"name":"chassis","isEnable":true,"deviceParams":[
    {"key":"shape","type":"comboParam","comboParam":{"childKey":"rectangle","childParams":[
      {"key":"rectangle","params":[{"key":"head","type":"double","doubleValue":0.5},
                                   {"key":"tail","type":"double","doubleValue":0.4},
                                   {"key":"width","type":"double","doubleValue":0.6}]},
      {"key":"vertex","params":[{"key":"pts","type":"double","doubleValue":1,"isVector":true},
                                {"key":"pts-1","type":"double","doubleValue":2},
                                {"key":"pts-2","type":"double","doubleValue":3},
                                {"key":"pts-3","type":"double","doubleValue":4}]},
      {"key":"circle","params":[{"key":"radius","type":"double","doubleValue":0.3}]}]}},
    {"key":"basic","type":"arrayParam","arrayParam":{"params":[
      {"key":"x","type":"double","doubleValue":0.3},{"key":"r","type":"double","doubleValue":0.3},
      {"key":"z","type":"int32","int32Value":2}]}},
    {"key":"io","type":"arrayParam","isVector":true,"arrayParam":{"params":[{"key":"n","type":"int32"}]}},
    {"key":"io-1","type":"arrayParam","arrayParam":{"params":[{"key":"n","type":"int32"}]}},
    {"key":"mode","type":"comboParam","comboParam":{"childKey":"a","childParams":[
      {"key":"a","params":[{"key":"speed","type":"int32","int32Value":1},{"key":"raw","type":"bytes"}]}]}}]}]},
  {"name":"other","devices":[{"name":"o","deviceParams":[
    {"key":"arc","type":"arrayParam","arrayParam":{"params":[{"key":"x","type":"double","doubleValue":1}]}},
    {"key":"basic","type":"arrayParam","arrayParam":{"params":[{"key":"x","type":"double","doubleValue":1}]}}]}]}]})";

// Loads kModel into the store (without saving) once per process.
class StoreQueries : public ::testing::Test {
 protected:
  // The data folder is set before the model is loaded. The tests share this one loaded model, so a
  // test that replaced it would change what later tests read.
  static void SetUpTestSuite() {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path());
    const std::string text = kModel;
    std::string error;
    ASSERT_TRUE(Model::Instance()->set(nlohmann::json::parse(text), qlm::utils::code::md5(text),
                                       std::vector<char>(text.begin(), text.end()), error, false))
        << error;
  }
  // The offset lives in the singleton store, so one left behind by a test would shift the
  // coordinates read by the next.
  void TearDown() override { Model::Instance()->translateAxis(0, 0, 0); }

  // A type mismatch yields 0.0 instead of an exception, so an unexpected 0 in a failed check can
  // mean a wrong type rather than a stored zero.
  static double readDouble(const std::string& key) { return Model::Instance()->getModelParam<double>(key); }

  // Static because the static SetUpTestSuite() uses it, and because the folder has to last for the
  // whole suite.
  static qlm_test::TempDir dir_;
};
qlm_test::TempDir StoreQueries::dir_;

}  // namespace

TEST_F(StoreQueries, TranslatedReadsShiftShapeAndBasicCoordinates) {
  Model* model = Model::Instance();
  model->translateAxis(0.2, 0.1, 0);
  // The x offset is added to the head, 0.5 + 0.2 = 0.7, and taken from the tail, 0.4 - 0.2 = 0.2.
  // The width grows from 0.6 to 0.8. Shifted values are floating-point sums and need a tolerance,
  // while the unshifted reads further down are compared exactly.
  EXPECT_NEAR(readDouble("chassis.chassis.shape.rectangle.head"), 0.7, 1e-12);
  EXPECT_NEAR(readDouble("chassis.chassis.shape.rectangle.tail"), 0.2, 1e-12);
  EXPECT_NEAR(readDouble("chassis.chassis.shape.rectangle.width"), 0.8, 1e-12);
  EXPECT_NEAR(readDouble("chassis.chassis.basic.x"), 0.5, 1e-12);
  // The shift depends on the name "basic", not on the device type or device: 1 + 0.2 = 1.2 here
  // too.
  EXPECT_NEAR(readDouble("other.o.basic.x"), 1.2, 1e-12);
  // Not translated: another name, a circle, "arc" outside a shape.
  EXPECT_EQ(readDouble("chassis.chassis.basic.r"), 0.3);
  EXPECT_EQ(readDouble("chassis.chassis.shape.circle.radius"), 0.3);
  EXPECT_EQ(readDouble("other.o.arc.x"), 1.0);
  // The suffix "-vectoR-valuE" reads the whole list at once. Points alternate x and y, so even
  // indices move by 0.2 and odd ones by 0.1: 1, 2, 3, 4 becomes 1.2, 2.1, 3.2, 4.1.
  const auto points = model->getModelParam<std::vector<double>>("chassis.chassis.shape.vertex.pts-vectoR-valuE");
  ASSERT_EQ(points.size(), 4u);
  EXPECT_NEAR(points[0], 1.2, 1e-12);
  EXPECT_NEAR(points[1], 2.1, 1e-12);
  EXPECT_NEAR(points[2], 3.2, 1e-12);
  EXPECT_NEAR(points[3], 4.1, 1e-12);
  // The static form and the map keep the stored values.
  qlm::chasis::ParamMap map;
  // The map is filled from the same document while the store's offset is still in force; reading
  // 0.5 and not 0.7 shows that the offset belongs to the store's own reads.
  Model::updateModelMap(map, fromJson<Message_Model>(kModel));
  EXPECT_EQ(Model::getModelParam<double>(map, "chassis.chassis.shape.rectangle.head"), 0.5);
}

TEST_F(StoreQueries, TranslatedKeyOfAnotherKindIsATypeMismatch) {
  Model* model = Model::Instance();
  model->translateAxis(0.2, 0.1, 0);
  qlm_test::LogCapture log;
  // "basic.z" holds an int32, a vertex point a single double: the translation
  // cannot read them. The read reports the mismatch instead of throwing.
  EXPECT_EQ(model->getModelParam<int>("chassis.chassis.basic.z"), 0);
  EXPECT_EQ(readDouble("chassis.chassis.shape.vertex.pts-1"), 0.0);
  const std::string text = log.text();
  // The first type in the message is the stored one, the second the one the translation asked for.
  // The double space before it is part of the logged text.
  EXPECT_NE(text.find("getModelParam 'chassis.chassis.basic.z' value type is 'int' not  'double'"), std::string::npos)
      << text;
  // The search text stops after "std::vector<double", so it matches however the type name
  // continues.
  EXPECT_NE(text.find("getModelParam 'chassis.chassis.shape.vertex.pts-1' value type is 'double' not  "
                      "'std::vector<double"),
            std::string::npos)
      << text;
  // Without a translation the same reads give the stored values.
  model->translateAxis(0, 0, 0);
  // The zeros above came from the failed reads; the stored 2 and 2.0 were not touched.
  EXPECT_EQ(model->getModelParam<int>("chassis.chassis.basic.z"), 2);
  EXPECT_EQ(readDouble("chassis.chassis.shape.vertex.pts-1"), 2.0);
}

TEST_F(StoreQueries, TranslateAxisSignalsOnlyRealChanges) {
  Model* model = Model::Instance();
  std::atomic<int> signals{0};
  Texts last;
  // The callback holds references to locals of this test, while the store outlives it. The test
  // must therefore reach disconnect(), which is why the checks in between are EXPECT and not
  // ASSERT.
  auto connection = model->connectChangedSignal([&](std::vector<std::string> types) {
    ++signals;
    last = types;
  });
  qlm_test::LogCapture log;
  model->translateAxis(0.000001, 0, 0);  // counts as zero: no translation yet, nothing happens
  EXPECT_FALSE(model->isAxisTranslated());
  EXPECT_EQ(signals, 0);

  model->translateAxis(0.5, 0, 0);
  model->translateAxis(0.5, 0, 0);
  // A difference of 0.000005 counts as the same offset, so the three calls give one signal and the
  // stored x stays exactly 0.5.
  model->translateAxis(0.500005, 0, 0);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(last, Texts{"chassis"});
  EXPECT_TRUE(model->isAxisTranslated());
  EXPECT_EQ(std::get<0>(model->axisTranslation()), 0.5);

  // Going back to zero is a real change and signals again, unlike the near-zero call made before
  // there was a translation.
  model->translateAxis(0, 0, 0);
  EXPECT_EQ(signals, 2);
  EXPECT_FALSE(model->isAxisTranslated());
  EXPECT_EQ(model->axisTranslation(), std::make_tuple(0.0, 0.0, 0.0));
  connection.disconnect();

  const std::string text = log.text();
  EXPECT_NE(text.find("info|Quelmar|qlm::chasis::Model::translateAxis|[translateAxis][0.500000|0.000000|0.000000]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("warning|Quelmar|qlm::chasis::Model::translateAxis|[Text][Axis already translated: 0.5|0|0]"),
            std::string::npos)
      << text;
  // Offsets are logged with six decimals, so the first call's 0.000001 could not produce this
  // text; it comes from the reset to zero.
  EXPECT_NE(text.find("[translateAxis][0.000000|0.000000|0.000000]"), std::string::npos) << text;
}

TEST_F(StoreQueries, ListQueries) {
  Model* model = Model::Instance();
  EXPECT_EQ(model->getModelDevices("chassis"), Texts{"chassis"});
  EXPECT_TRUE(model->modelDeviceEnable("chassis"));
  // The device of "other" has no isEnable entry, which reads as disabled.
  EXPECT_FALSE(model->modelDeviceEnable("other"));
  EXPECT_TRUE(model->getModelDevices("missing").empty());
  // The base key comes first, then its numbered followers; an unknown key gives an empty list.
  EXPECT_EQ(model->getModelDeviceParamArray("chassis", "chassis", "io"), (Texts{"io", "io-1"}));
  // The device prefix ends with a dot in this form, and the result is the same.
  EXPECT_EQ(model->getModelParamArray("chassis", "chassis.", "io"), (Texts{"io", "io-1"}));
  EXPECT_TRUE(model->getModelDeviceParamArray("chassis", "chassis", "none").empty());
}

TEST_F(StoreQueries, PathLookupAndValueUpdate) {
  Model* model = Model::Instance();
  Message_Param param;
  // Three names stop at the array parameter itself and six are too many. For an array parameter
  // the fourth name is the value and a fifth is ignored; for a combo parameter the fourth is the
  // child key and the fifth the value.
  EXPECT_FALSE(model->getParam({"chassis", "chassis", "basic"}, param));
  EXPECT_FALSE(model->getParam({"chassis", "chassis", "basic", "x", "y", "z"}, param));
  ASSERT_TRUE(model->getParam({"chassis", "chassis", "basic", "x", "ignored"}, param));
  EXPECT_EQ(param.double_value(), 0.3);
  ASSERT_TRUE(model->getParam({"chassis", "chassis", "mode", "a", "speed"}, param));
  EXPECT_EQ(param.int32_value(), 1);

  EXPECT_FALSE(Model::updateParamValue(param, Any(5u)));  // int32 wants a signed value
  EXPECT_EQ(param.int32_value(), 1);
  Message_Param raw;
  ASSERT_TRUE(model->getParam({"chassis", "chassis", "mode", "a", "raw"}, raw));
  // A bytes parameter takes its value as std::string.
  ASSERT_TRUE(Model::updateParamValue(raw, Any(std::string("\x01\x02"))));
  EXPECT_EQ(Model::paramValue(raw).anyCast<std::string>(), "\x01\x02");

  // The caller's message changes; the path must exist in the store's model.
  Message_Model mine = fromJson<Message_Model>(kModel);
  // The new 9 goes into the message passed in; the store still answers 1 for the same path.
  EXPECT_TRUE(model->updateModelMsgParam(mine, {"chassis", "chassis", "mode", "a", "speed"}, Any(9)));
  ASSERT_TRUE(model->getParam(mine, {"chassis", "chassis", "mode", "a", "speed"}, param));
  EXPECT_EQ(param.int32_value(), 9);
  ASSERT_TRUE(model->getParam({"chassis", "chassis", "mode", "a", "speed"}, param));
  EXPECT_EQ(param.int32_value(), 1);

  Message_Model extra = fromJson<Message_Model>(
      R"({"deviceTypes":[{"name":"x","devices":[{"name":"y","deviceParams":[{"key":"p","arrayParam":{"params":[{"key":"k","type":"int32"}]}}]}]}]})");
  // The path exists in the message passed in but not in the store's model, so the update is
  // refused.
  EXPECT_FALSE(model->updateModelMsgParam(extra, {"x", "y", "p", "k"}, Any(1)));
}
