// The calibration store on a temporary user-data directory: loading, saving
// robot.cp in its indented form with a backup, the MD5 rule, a failed save,
// the calibrated flag, the clearing operations and the merged calibration.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chasis/calibration.h"
#include "model_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/code.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"

using chasis_test::fromJson;
using qlm::chasis::Calibration;
using qlm::utils::globaldata::Any;
using qlm_test::readText;
using qlm_test::writeText;
using namespace qlm::protocol::model;
namespace sfs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;

// A calibration document: the model form (one device type "laser" whose
// offset is x) plus members of its own.
std::string calibText(double x, const std::string& extra = "") {
  // The number goes through std::to_string, which writes six decimals, so 0.25 becomes 0.250000
  // and offsets that differ by less than that give the same text. The extra text is pasted right
  // behind the closing bracket of deviceTypes, so it has to start with a comma or be empty.
  return R"({"model":"cp","deviceTypes":[{"name":"laser","devices":[{"name":"front","isEnable":true,"deviceParams":[
      {"key":"offset","type":"arrayParam","arrayParam":{"params":[{"key":"x","type":"double","doubleValue":)" +
         std::to_string(x) + "}]}}]}]}]" + extra + "}";
}

// Calibration is a singleton that keeps its document, MD5 and parameter map from one test to the
// next, while this fixture object is built anew for each test. SetUp therefore brings the shared
// store to a known state instead of relying on a fresh one.
class CalibrationStore : public ::testing::Test {
 protected:
  // The order matters: the data directory is set before anything is loaded, and the error codes
  // are reset so that a notice raised by an earlier test cannot satisfy a later check.
  void SetUp() override {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path());
    qlm::ErrorCodes::Instance()->reset();
    connection_ = calib_->connectChangedSignal([this](const std::vector<std::string>& types) { signals_.push_back(types); });
    // Start each test from its own loaded calibration, as the host does.
    load(calibText(0.25 + serial_++, R"(,"laser":{"num":1,"index":[{"x":1,"y":2,"z":3,"r":4}]},
        "chassis":{"wheelRadius":[0.1,0.2],"A":1,"B":2,"theta":3},
        "capability":{"maxXSpeed":1.5,"minXSpeed":-1.5,"deadTime":7})"));
    // The load above already reported its changed types to the slot. Dropping them here lets a
    // test count the signals of its own calls from zero.
    signals_.clear();
  }
  // The slot captures this fixture, and the store outlives it. A boost connection does not
  // disconnect when it is destroyed, so without this call the next change would run a slot on a
  // dead object.
  void TearDown() override { connection_.disconnect(); }

  // The MD5 and the raw bytes are taken from the text as written, not from the parsed document, so
  // two texts with equal content but different spacing count as different. The text must be valid
  // JSON, because parse throws otherwise.
  bool set(const std::string& text, bool save, std::string& error) {
    return calib_->set(nlohmann::json::parse(text), qlm::utils::code::md5(text),
                       std::vector<char>(text.begin(), text.end()), error, save, false, true);
  }
  // ASSERT_TRUE needs a function that returns void. When it fails it leaves this helper alone, and
  // the calling test or SetUp runs on.
  void load(const std::string& text) {
    std::string error;
    ASSERT_TRUE(set(text, false, error)) << error;
  }

  std::string cpFile() const { return dir_.path() + "/resources/models/robot.cp"; }
  std::string backupFolder() const { return dir_.path() + "/resources/models/bak/cp"; }

  // Static, because the count has to go on across fixture objects. It gives each load a new offset
  // (0.25, 1.25, 2.25 and so on) and so a new MD5; with a repeated text the store would do nothing
  // and keep what the last test left.
  static int serial_;
  qlm_test::TempDir dir_;
  Calibration* calib_ = Calibration::Instance();
  // One element per signal, holding the device type names that the signal carried.
  std::vector<Texts> signals_;
  boost::signals2::connection connection_;
};
int CalibrationStore::serial_ = 0;

}  // namespace

// A load without saving keeps the MD5 of the caller's text and leaves the disk alone. The same
// text given again is recognised by that MD5 and answered with success.
TEST_F(CalibrationStore, LoadingKeepsCallerMd5AndBuildsTheMap) {
  const std::string text = calibText(1.5, R"(,"calibrated":true)");
  std::string error;
  ASSERT_TRUE(set(text, false, error));
  EXPECT_EQ(calib_->md5(), qlm::utils::code::md5(text));
  EXPECT_FALSE(sfs::exists(cpFile()));
  EXPECT_TRUE(calib_->calibrated());
  EXPECT_EQ(calib_->getJson(), nlohmann::json::parse(text));
  // The map key is type, device, parameter and element joined by dots. 1.5 has an exact binary
  // form, so comparing with EXPECT_EQ is sound.
  EXPECT_EQ(calib_->getCalibParam<double>("laser.front.offset.x"), 1.5);
  EXPECT_EQ(calib_->getCalibDevices("laser"), Texts{"front"});
  EXPECT_TRUE(calib_->getCalibDevices("nothing").empty());
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0], Texts{"laser"});

  // The capture starts after the first load, so the message looked for must come from the second
  // one.
  qlm_test::LogCapture log;
  EXPECT_TRUE(set(text, false, error));
  EXPECT_NE(log.text().find("robot.cp md5 same, do nothing"), std::string::npos);
  // Still the one signal of the first load: the skipped load reports no change.
  EXPECT_EQ(signals_.size(), 1u);
}

// The old file is not even JSON, which shows that the backup takes its bytes as they are.
TEST_F(CalibrationStore, SaveWritesTheIndentedFormWithABackup) {
  writeText(cpFile(), "previous file");
  std::string error;
  ASSERT_TRUE(set(calibText(9.5), true, error)) << error;

  const std::string written = readText(cpFile());
  EXPECT_NE(written.find("\n  "), std::string::npos) << written;     // several lines, indented
  EXPECT_EQ(written.find("\"minCount\""), std::string::npos) << written;  // defaults left out
  EXPECT_EQ(fromJson<Message_Model>(written).device_types(0).name(), "laser");
  // After a save the MD5 and the raw bytes describe the indented text on disk, no longer the text
  // that the caller passed in.
  EXPECT_EQ(calib_->md5(), qlm::utils::code::md5(written));
  const std::vector<char> raw = calib_->getRawJson();
  EXPECT_EQ(std::string(raw.begin(), raw.end()), written);
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0], Texts{"laser"});

  std::vector<std::string> names;
  for (const auto& entry : sfs::directory_iterator(backupFolder())) names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(chasis_test::isBackupName(names[0], ".robot.cp")) << names[0];
  EXPECT_EQ(readText(backupFolder() + "/" + names[0]), "previous file");
}

// The second document has an extra note, so its MD5 differs and the shortcut for equal texts does
// not apply. Its model form is the same, however, and that decides whether a file is written.
TEST_F(CalibrationStore, SavingAnEqualMessageWritesNothingButTakesTheDocument) {
  std::string error;
  const std::string base = calibText(3.5);
  ASSERT_TRUE(set(base, true, error));
  const std::string md5 = calib_->md5();
  // With the file removed, its absence after the second call proves that nothing was written.
  sfs::remove(cpFile());
  ASSERT_TRUE(set(calibText(3.5, R"(,"note":"x")"), true, error));
  EXPECT_FALSE(sfs::exists(cpFile()));
  // The MD5 remains that of the form saved first, although the document in memory now holds the
  // note.
  EXPECT_EQ(calib_->md5(), md5);
  EXPECT_EQ(calib_->getJson()["note"], "x");
}

TEST_F(CalibrationStore, FailedSaveIsReportedAndChangesNothing) {
  const nlohmann::json document = calib_->getJson();
  const std::string md5 = calib_->md5();
  // The folder has an entry inside, so it cannot be taken away by a plain remove as an empty one
  // could.
  sfs::create_directories(cpFile() + "/blocked");  // the file's place is taken by a folder

  std::string error;
  EXPECT_FALSE(set(calibText(77), true, error));
  // rfind with position 0 tests for a prefix. The rest of the message is left open because it may
  // depend on the system.
  EXPECT_EQ(error.rfind("save robot.cp error(" + cpFile() + "): ", 0), 0u) << error;
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57000));
  EXPECT_EQ(calib_->getJson(), document);
  EXPECT_EQ(calib_->md5(), md5);
  // The parameter map must stay behind too, not just the document and its MD5.
  EXPECT_NE(calib_->getCalibParam<double>("laser.front.offset.x"), 77.0);
  EXPECT_TRUE(signals_.empty());
}

TEST_F(CalibrationStore, RefusesTextThatIsNoCalibration) {
  const nlohmann::json document = calib_->getJson();
  std::string error;
  // This is valid JSON, so the parse in the helper passes and the refusal comes from the store,
  // which finds a text where a list belongs.
  const std::string text = R"({"deviceTypes":"not a list"})";
  EXPECT_FALSE(set(text, true, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(calib_->getJson(), document);
}

TEST_F(CalibrationStore, CalibratedFlagLivesInTheDocument) {
  std::string error;
  // The document loaded by SetUp has no calibrated member, and a missing member reads as false.
  EXPECT_FALSE(calib_->calibrated());
  ASSERT_TRUE(calib_->set_calibrated(error)) << error;
  EXPECT_TRUE(calib_->calibrated());
  EXPECT_FALSE(sfs::exists(cpFile()));  // the message form did not change
  ASSERT_TRUE(calib_->set_uncalibrated(error));
  EXPECT_FALSE(calib_->calibrated());
}

// One clear operation of the store, callable through a plain function pointer.
template <bool (Calibration::*Op)(std::string&)>
bool callClear(std::string& error) {
  // Op is a template argument and not a captured value, so each instance is an ordinary function
  // whose address fits the clear member of ClearCase.
  return (Calibration::Instance()->*Op)(error);
}

struct ClearCase {
  // Becomes part of the test name, so it must be unique within the suite and made of letters and
  // digits.
  const char* name;
  // Starts with a comma when it is not empty, as calibText requires.
  const char* document;   // top-level members beside the model form
  bool (*clear)(std::string&);
  const char* error;      // expected error text (prefix), empty on success
};

class CalibrationClear : public CalibrationStore, public ::testing::WithParamInterface<ClearCase> {};

TEST_P(CalibrationClear, ChecksTheGroupShape) {
  const ClearCase& c = GetParam();
  // This load replaces the whole document, so the laser, chassis and capability groups of SetUp
  // are gone and the case sees its own members alone. The 100 keeps the offset apart from those
  // used by SetUp.
  load(calibText(100 + serial_++, c.document));
  const nlohmann::json before = calib_->getJson();
  // A preset text shows that a successful clear leaves the error string untouched.
  std::string error = "kept";
  const bool ok = c.clear(error);
  if (*c.error) {
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // A clear that fails halfway must not leave a partial result. In AllWithoutChassis the laser
    // group is fine and the chassis is missing, so x has to stay 3.
    EXPECT_EQ(calib_->getJson(), before);
  } else {
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(error, "kept");
  }
}

// The laser cases fix the rule for num: a whole number that is not negative, so -1, 1.5 and the
// text "2" are refused alike. The index may be longer than num but not shorter: 2 with one element
// fails, while 0 with one element gets past the laser check and fails at the chassis.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CalibrationClear,
    ::testing::Values(
        ClearCase{"NoLaser", "", &callClear<&Calibration::clearLaser>, "laser is not an object"},
        ClearCase{"NoLaserExternalRef", "", &callClear<&Calibration::clearExternalRef>, "laser is not an object"},
        ClearCase{"NoLaserAll", "", &callClear<&Calibration::clearAll>, "laser is not an object"},
        ClearCase{"IndexTooShort", R"(,"laser":{"num":2,"index":[{}]})", &callClear<&Calibration::clearLaser>,
                  "laser/index's size is smaller than laser/num"},
        ClearCase{"NegativeNum", R"(,"laser":{"num":-1,"index":[]})", &callClear<&Calibration::clearLaser>, "laser/num is not uint32_t"},
        ClearCase{"FractionNum", R"(,"laser":{"num":1.5,"index":[{}]})", &callClear<&Calibration::clearLaser>,
                  "laser/num is not uint32_t"},
        ClearCase{"TextNum", R"(,"laser":{"num":"2","index":[{}]})", &callClear<&Calibration::clearLaser>, "laser/num is not uint32_t"},
        ClearCase{"IndexNotArray", R"(,"laser":{"num":0,"index":{}})", &callClear<&Calibration::clearLaser>,
                  "laser/index is not an array"},
        ClearCase{"NumberElement", R"(,"laser":{"num":1,"index":[5]})", &callClear<&Calibration::clearLaser>,
                  "set laser/index/0/x error: "},
        ClearCase{"EmptyLaser", R"(,"laser":{"num":0,"index":[]})", &callClear<&Calibration::clearLaser>, ""},
        ClearCase{"AllWithoutChassis", R"(,"laser":{"num":0,"index":[{"x":3}]})", &callClear<&Calibration::clearAll>,
                  "chassis is not an object"},
        ClearCase{"NoWheelRadius", R"(,"chassis":{"A":1})", &callClear<&Calibration::clearChassis>,
                  "chassis/wheelRadius is not an array"},
        ClearCase{"NoCapability", "", &callClear<&Calibration::clearCapabilityUpper>, "capability is not an object"},
        ClearCase{"DeadTimeNotSteer", R"(,"capability":{"deadTime":3})", &callClear<&Calibration::clearCapabilityDeadTime>, ""},
        ClearCase{"GyroOnObject", "", &callClear<&Calibration::clearGyro>, ""}),
    [](const ::testing::TestParamInfo<ClearCase>& info) { return std::string(info.param.name); });

// Works on the groups that SetUp loaded, whose laser and chassis values are not zero, so a member
// that was skipped would show.
TEST_F(CalibrationStore, ClearingResetsTheGroups) {
  std::string error;
  ASSERT_TRUE(calib_->clearAll(error)) << error;
  const nlohmann::json doc = calib_->getJson();
  EXPECT_EQ(doc["laser"]["index"][0], nlohmann::json::parse(R"({"x":0,"y":0,"z":0,"r":0})"));
  // The array keeps its two elements; the values are reset, not the length.
  EXPECT_EQ(doc["chassis"]["wheelRadius"], nlohmann::json::parse("[0,0]"));
  EXPECT_EQ(doc["chassis"]["theta"], 0);
  // Neither gyroLSB nor maxRotDec was in the loaded document, so clearing also creates members
  // that are missing.
  EXPECT_EQ(doc["gyroLSB"], 16.03556);
  EXPECT_EQ(doc["capability"]["maxXSpeed"], 0);
  EXPECT_EQ(doc["capability"]["maxRotDec"], 0);
  EXPECT_EQ(doc["capability"]["deadTime"], 7);  // steer members only on a steer chassis
  EXPECT_FALSE(doc["chassis"].contains("alpha"));

  // Clearing the gyro of an empty document makes it an object.
  ASSERT_TRUE(calib_->set(nlohmann::json(), "empty-document", std::vector<char>{'{', '}'}, error, false, false, true));
  ASSERT_TRUE(calib_->clearGyro(error)) << error;
  EXPECT_EQ(calib_->getJson(), nlohmann::json::parse(R"({"gyroLSB":16.03556})"));
}

// The model lists camera before laser, yet laser comes first in the result, because the types of
// the calibration lead and the model adds those it lacks. The laser entry also takes its
// description from the model.
TEST_F(CalibrationStore, MergedCalibrationAppendsModelTypes) {
  const auto model = fromJson<Message_Model>(R"({"deviceTypes":[
      {"name":"camera","devices":[{"name":"cam"}]},
      {"name":"laser","desc":"from model","devices":[{"name":"front","deviceParams":[
        {"key":"offset","type":"arrayParam","arrayParam":{"params":[{"key":"x","type":"double"},{"key":"y","type":"double"}]}}]}]}]})");
  Message_Model merged;
  ASSERT_TRUE(calib_->getMergedCalib(merged, model));
  ASSERT_EQ(merged.device_types_size(), 2);
  EXPECT_EQ(merged.device_types(0).name(), "laser");
  EXPECT_EQ(merged.device_types(0).desc(), "from model");
  EXPECT_EQ(merged.device_types(1).name(), "camera");
}

TEST_F(CalibrationStore, ParamValueUpdateNeedsTheExactKind) {
  Message_Param param;
  // Any(1.0) holds a double, which does not count as a float. The bool below is refused although
  // word and value agree, so that type word is not accepted here at all.
  EXPECT_FALSE(Calibration::updateCalibParamValue(param, "float", Any(1.0)));
  EXPECT_FALSE(Calibration::updateCalibParamValue(param, "bool", Any(true)));
  // The parameter starts without a type, and the update sets the type together with the value.
  ASSERT_TRUE(Calibration::updateCalibParamValue(param, "int32", Any(7)));
  EXPECT_EQ(param.type(), "int32");
  EXPECT_EQ(param.int32_value(), 7);

  Message_Param found;
  ASSERT_TRUE(calib_->getParam({"laser", "front", "offset", "x"}, found));
  EXPECT_EQ(found.type(), "double");
}

TEST_F(CalibrationStore, PrintLogsTheMd5) {
  qlm_test::LogCapture log;
  calib_->print();
  EXPECT_NE(log.text().find("info|Quelmar|qlm::chasis::Calibration::print|[Text][robot.cp md5: " + calib_->md5() + "]"),
            std::string::npos)
      << log.text();
}
