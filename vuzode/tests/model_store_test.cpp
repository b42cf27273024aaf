// The robot model store on a temporary user-data directory: loading,
// registration and initialisation, saving with dated backups, the MD5 rule,
// the change signal and the refused documents.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chasis/json_form.h"
#include "chasis/model.h"
#include "model_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/code.h"
#include "utils/error_codes.h"
#include "utils/filesystem.h"

using chasis_test::fromJson;
using qlm::chasis::Model;
using qlm_test::readText;
using qlm_test::writeText;
using namespace qlm::protocol::model;
namespace sfs = std::filesystem;

namespace {

using Texts = std::vector<std::string>;
// Registrations are filed under a plug-in name, and SetUp() clears them by the same names, so a
// test that registers under another name must clear it itself.
const char kPluginA[] = "StoreTestPluginA";
const char kPluginB[] = "StoreTestPluginB";

// A missing folder counts as no backups. Directory order is unspecified, so callers check that
// there is exactly one name before relying on the first.
std::vector<std::string> backups(const std::string& folder) {
  std::vector<std::string> names;
  if (!sfs::exists(folder)) return names;
  for (const auto& entry : sfs::directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A registration of type "chassis" with one int32 parameter "speed" (0..100).
Message_DeviceType chassisType(const std::string& desc = "") {
  // The description is pasted into the JSON unescaped, so it must not contain quotes or
  // backslashes.
  return fromJson<Message_DeviceType>(R"({"name":"chassis","desc":")" + desc + R"(","maxCount":1,"devices":[
      {"name":"chassis","deviceParams":[{"key":"motion","type":"arrayParam","arrayParam":{"params":[
        {"key":"speed","type":"int32","int32Value":10,"int32Minvalue":0,"int32Maxvalue":100}]}}]}]})");
}

// A model document whose chassis speed is the given value.
std::string modelText(const std::string& name, int speed, const std::string& extraTypes = "") {
  // extraTypes goes directly in front of the chassis entry and must end with a comma when it is
  // not empty. The speed carries no limits here; those come from the registration, so a value such
  // as 150 can be loaded.
  return R"({"model":")" + name + R"(","deviceTypes":[)" + extraTypes +
         R"({"name":"chassis","maxCount":1,"devices":[{"name":"chassis","isEnable":true,"deviceParams":[
         {"key":"motion","type":"arrayParam","arrayParam":{"params":[{"key":"speed","type":"int32","int32Value":)" +
         std::to_string(speed) + "}]}}]}]}]}";
}

// gtest builds a new fixture, and so a new temporary folder, for each test, but the store and the
// error codes are singletons that carry state from one test to the next. SetUp() brings them back
// to a known start.
class ModelStore : public ::testing::Test {
 protected:
  void SetUp() override {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path());
    // Codes raised by an earlier test would otherwise still be found by errorExists() and
    // noticeExists().
    qlm::ErrorCodes::Instance()->reset();
    // Every test starts un-initialised with no registration of its plug-ins.
    model_->addDeviceType(chassisType(), kPluginA);
    // The registration just made was needed to un-initialise the store; it is removed again so
    // that the test starts with none.
    model_->clearDeviceType(kPluginA);
    model_->clearDeviceType(kPluginB);
    // Connected last, so signals caused by the calls above are not counted in the test.
    connection_ = model_->connectChangedSignal([this](std::vector<std::string> types) { signals_.push_back(types); });
  }
  // The callback captures this fixture, which is destroyed after the test while the store lives
  // on. A plain boost connection does not disconnect when it is destroyed, so it has to be done
  // here.
  void TearDown() override { connection_.disconnect(); }

  // set() with the MD5 of the text, as the host and the order interface call it.
  bool set(const std::string& text, bool save, std::string& error) {
    // json::parse throws on malformed text, so documents meant to be refused by the store itself
    // must still be valid JSON.
    return model_->set(nlohmann::json::parse(text), qlm::utils::code::md5(text),
                       std::vector<char>(text.begin(), text.end()), error, save);
  }

  // Registers the chassis type and initialises the store from its file.
  void initialiseWith(const std::string& fileText) {
    // The file has to be in place before initModel(), which merges it with the registration and,
    // where the result differs, rewrites it and leaves a backup. The signals of these steps are
    // dropped, so a test counts its own. A failing ASSERT leaves this helper but not the calling
    // test.
    writeText(modelFile(), fileText);
    std::string error;
    ASSERT_TRUE(set(fileText, false, error)) << error;
    model_->addDeviceType(chassisType(), kPluginA);
    model_->initModel();
    ASSERT_TRUE(model_->initialised());
    signals_.clear();
  }

  std::string modelFile() const { return dir_.path() + "/resources/models/robot.model"; }
  std::string backupFolder() const { return dir_.path() + "/resources/models/bak"; }

  qlm_test::TempDir dir_;
  Model* model_ = Model::Instance();
  // One entry per signal. An entry that is an empty list is still a signal, so the number of
  // entries and their contents are checked separately.
  std::vector<Texts> signals_;
  boost::signals2::connection connection_;
};

}  // namespace

TEST_F(ModelStore, LoadingWithoutSaveReplacesTheModelAndSignals) {
  const std::string text = modelText("loaded", 5);
  std::string error;
  ASSERT_TRUE(set(text, false, error)) << error;
  // After a load without saving, the MD5 is that of the text passed in; after a save it is that of
  // the written file.
  EXPECT_EQ(model_->md5(), qlm::utils::code::md5(text));
  ASSERT_EQ(signals_.size(), 1u);
  // Replacing the model this way signals once without naming any type.
  EXPECT_TRUE(signals_[0].empty());
  EXPECT_FALSE(sfs::exists(modelFile()));
  EXPECT_EQ(model_->getModelParam<std::string>("model"), "loaded");
  EXPECT_EQ(model_->getJson()["model"], "loaded");
  const std::vector<char> raw = model_->getRawJson();
  Message_Model inForce;
  ASSERT_TRUE(model_->getModelMsg(inForce));
  // The raw JSON is the compact form of the message in force, not a copy of the text that was
  // loaded.
  EXPECT_EQ(std::string(raw.begin(), raw.end()), qlm::chasis::jsonform::compact(inForce));
  EXPECT_EQ(nlohmann::json::parse(raw.begin(), raw.end()), model_->getJson());
}

TEST_F(ModelStore, SaveBeforeInitialisationIsRefusedUntilInitModel) {
  model_->addDeviceType(chassisType(), kPluginA);  // a registration un-initialises the store
  std::string error;
  // Saving needs an initialised store; loading without saving does not. The refusal goes with
  // error 52010, which initModel() clears.
  EXPECT_FALSE(set(modelText("early", 1), true, error));
  EXPECT_EQ(error, "model uninitialized.");
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->errorExists(52010));
  model_->initModel();
  EXPECT_TRUE(model_->initialised());
  EXPECT_FALSE(qlm::ErrorCodes::Instance()->errorExists(52010));
}

TEST_F(ModelStore, InitModelWithoutFileWritesTheRegisteredModel) {
  model_->addDeviceType(chassisType(), kPluginA);
  // Both plug-ins register a type named "chassis". The saved model holds one entry for it, with
  // the description given by the second registration.
  model_->addDeviceType(chassisType("from B"), kPluginB);
  model_->addDeviceType(fromJson<Message_DeviceType>(R"({"name":"laser","devices":[{"name":"laser"}]})"), kPluginB);
  model_->initModel();

  const std::string written = readText(modelFile());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.find('\n'), std::string::npos);  // compact
  const auto saved = fromJson<Message_Model>(written);
  ASSERT_EQ(saved.device_types_size(), 2);
  EXPECT_EQ(saved.device_types(0).name(), "chassis");  // one type per name, in name order
  EXPECT_EQ(saved.device_types(0).desc(), "from B");
  EXPECT_EQ(saved.device_types(1).name(), "laser");
  // A registration carries no model name, so without a file the name stays empty.
  EXPECT_EQ(saved.model(), "");
  EXPECT_EQ(model_->md5(), qlm::utils::code::md5(written));
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_TRUE(signals_[0].empty());

  // A second initModel without a new registration does nothing.
  model_->initModel();
  EXPECT_EQ(signals_.size(), 1u);
}

TEST_F(ModelStore, InitModelMergesTheFileAndListsChangedTypes) {
  // The file differs from the registration in two ways: speed 150 is above the maximum of 100, and
  // "retired" is not registered.
  const std::string fileText = modelText("site-robot", 150, R"({"name":"retired","devices":[]},)");
  writeText(modelFile(), fileText);
  std::string error;
  ASSERT_TRUE(set(fileText, false, error)) << error;
  signals_.clear();
  model_->addDeviceType(chassisType(), kPluginA);
  model_->initModel();

  ASSERT_EQ(signals_.size(), 1u);
  // The list names the type whose content changed and also the one that was dropped.
  EXPECT_EQ(signals_[0], (Texts{"chassis", "retired"}));
  EXPECT_EQ(model_->getModelParam<int>("chassis.chassis.motion.speed"), 100);  // clamped to the registration
  const auto saved = fromJson<Message_Model>(readText(modelFile()));
  EXPECT_EQ(saved.model(), "site-robot");
  EXPECT_EQ(saved.device_types_size(), 1);
  const auto names = backups(backupFolder());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(chasis_test::isBackupName(names[0], ".robot.model")) << names[0];
  // The backup keeps the file as it was before the merge, with speed 150 and the dropped type.
  EXPECT_EQ(readText(backupFolder() + "/" + names[0]), fileText);
}

TEST_F(ModelStore, ValuesOfDeviceParamsWithoutTypeTextSurviveTheRegistration) {
  // The type text "arrayParam" of the device parameter is left out.
  auto untyped = [](const std::string& name, int speed) {
    // The typed text occurs once in the document. If modelText() stopped producing it, find()
    // would return npos and erase() would throw.
    std::string text = modelText(name, speed);
    const std::string typed = R"("type":"arrayParam",)";
    text.erase(text.find(typed), typed.size());
    return text;
  };
  const std::string fileText = untyped("site-robot", 42);
  writeText(modelFile(), fileText);
  std::string error;
  ASSERT_TRUE(set(fileText, false, error)) << error;
  model_->addDeviceType(chassisType(), kPluginA);  // declared after the model was loaded
  model_->initModel();
  // 42 lies within 0..100, so it must come through unchanged; falling back to the registered
  // default would give 10.
  EXPECT_EQ(model_->getModelParam<int>("chassis.chassis.motion.speed"), 42);
  const auto saved = fromJson<Message_Model>(readText(modelFile()));
  // The merge fills in the type text from the registration.
  EXPECT_EQ(saved.device_types(0).devices(0).device_params(0).type(), "arrayParam");

  // A model change of the same shape once the store is initialised.
  ASSERT_TRUE(set(untyped("site-robot", 57), true, error)) << error;
  EXPECT_EQ(model_->getModelParam<int>("chassis.chassis.motion.speed"), 57);
}

TEST_F(ModelStore, ChangedDocumentIsSavedAndTheSameDocumentChangesNothing) {
  initialiseWith(modelText("r", 20));
  const std::string before = readText(modelFile());
  // Initialising has already left one backup; without removing it, the count of one further down
  // would not hold.
  std::remove((backupFolder() + "/" + backups(backupFolder()).front()).c_str());  // keep only this save's backup

  std::string error;
  const std::string next = modelText("r", 30);
  ASSERT_TRUE(set(next, true, error)) << error;
  ASSERT_EQ(signals_.size(), 1u);
  EXPECT_EQ(signals_[0], Texts{"chassis"});
  EXPECT_EQ(model_->getModelParam<int>("chassis.chassis.motion.speed"), 30);
  const std::string after = readText(modelFile());
  EXPECT_EQ(fromJson<Message_Model>(after).device_types(0).devices(0).device_params(0).array_param().params(0).int32_value(),
            30);
  // The stored MD5 belongs to the file as written, not to the text in next.
  EXPECT_EQ(model_->md5(), qlm::utils::code::md5(after));
  const auto names = backups(backupFolder());
  ASSERT_EQ(names.size(), 1u);
  // The backup holds the file from before this save, with speed 20.
  EXPECT_EQ(readText(backupFolder() + "/" + names[0]), before);

  qlm_test::LogCapture log;
  // Repeating the document succeeds without a new signal or a changed file. The log check is
  // satisfied if either of the two calls reports the same MD5.
  ASSERT_TRUE(set(next, true, error));
  ASSERT_TRUE(set(next, true, error));
  EXPECT_EQ(signals_.size(), 1u);
  EXPECT_EQ(readText(modelFile()), after);
  EXPECT_NE(log.text().find("info|Quelmar|qlm::chasis::Model::set|robot.model md5 same, do nothing"), std::string::npos)
      << log.text();
}

TEST_F(ModelStore, UnparsableDocumentKeepsTheStoredMd5) {
  std::string error;
  ASSERT_TRUE(set(modelText("good", 1), false, error));
  const std::string md5 = model_->md5();
  // Valid JSON, but deviceTypes is a string where the message has a list, so the conversion to
  // protobuf fails.
  const std::string bad = R"({"model":"bad","deviceTypes":"no list"})";
  EXPECT_FALSE(set(bad, false, error));
  EXPECT_NE(error.find("robot.model google::protobuf::util::JsonStringToMessage error"), std::string::npos) << error;
  EXPECT_EQ(model_->md5(), md5);
  // The same document again is read again and refused again.
  error.clear();
  // If the failed attempt had stored its MD5, this call would be taken for an unchanged document
  // and succeed.
  EXPECT_FALSE(set(bad, false, error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(model_->getModelParam<std::string>("model"), "good");
}

TEST_F(ModelStore, DocumentWithoutModelNameIsRefusedWithAReason) {
  // The three cases are a missing name, a name that is not a string and a document that is not an
  // object.
  for (const std::string text : {R"({"deviceTypes":[]})", R"({"model":3})", R"([1,2])"}) {
    std::string error;
    EXPECT_FALSE(set(text, false, error)) << text;
    EXPECT_NE(error.find("\"model\""), std::string::npos) << error;
  }
  EXPECT_TRUE(signals_.empty());
}

TEST_F(ModelStore, FailedSaveChangesNothingAndRaisesNotice) {
  initialiseWith(modelText("r", 40));
  const std::string md5 = model_->md5();
  sfs::remove(modelFile());
  // The subfolder keeps the folder from being empty, so it cannot be cleared away by a plain
  // remove either.
  sfs::create_directories(modelFile() + "/blocked");  // the file's place is taken by a folder

  std::string error;
  EXPECT_FALSE(set(modelText("r", 41), true, error));
  EXPECT_NE(error.find("save robot.model error"), std::string::npos) << error;
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->noticeExists(57000));
  // MD5, values and signals must stay as they were, so the store does not run ahead of a file it
  // could not write.
  EXPECT_EQ(model_->md5(), md5);
  EXPECT_EQ(model_->getModelParam<int>("chassis.chassis.motion.speed"), 40);
  EXPECT_TRUE(signals_.empty());
}

TEST_F(ModelStore, ModelWithPatternCharactersInKeysLoads) {
  // "(", "[" and "*" have a meaning in regular expressions, and an unclosed "(" or "[" is not even
  // a valid pattern. Keys must be matched as plain text for this document to load.
  const std::string text = R"({"model":"hostile","deviceTypes":[{"name":"t","devices":[{"name":"d","deviceParams":[
      {"key":"a(","type":"arrayParam","isVector":true,"arrayParam":{"params":[{"key":"*","type":"int32","isVector":true},
                                                                               {"key":"*-1","type":"int32"}]}},
      {"key":"a(-1","type":"arrayParam","arrayParam":{}},
      {"key":"[","type":"comboParam","isVector":true,"comboParam":{"childKey":"(","childParams":[{"key":"("}]}}]}]}]})";
  std::string error;
  ASSERT_TRUE(set(text, false, error)) << error;
  EXPECT_EQ(model_->getModelDeviceParamArray("t", "d", "a("), (Texts{"a(", "a(-1"}));
  // "-vectoR" alone lists the key names of the elements. With "-valuE" added it gives their
  // values, which for a combo parameter are the chosen child keys, here "(".
  EXPECT_EQ(model_->getModelParam<Texts>("t.d.a(.*-vectoR"), (Texts{"*", "*-1"}));
  EXPECT_EQ(model_->getModelParam<Texts>("t.d.[-vectoR-valuE"), Texts{"("});

  // The same keys through registration and merging.
  model_->addDeviceType(fromJson<Message_Model>(text).device_types(0), kPluginA);
  model_->initModel();
  EXPECT_TRUE(model_->initialised());
}

TEST_F(ModelStore, RegistrationWithoutNameIsRejected) {
  qlm_test::LogCapture log;
  // An empty message has neither a name nor devices; one log text covers both cases.
  model_->addDeviceType(Message_DeviceType(), kPluginA);
  EXPECT_NE(log.text().find("[Text][Model::addDeviceType error device type name empty or device type data empty .]"),
            std::string::npos)
      << log.text();
}

TEST_F(ModelStore, PrintLogsMd5AndName) {
  std::string error;
  ASSERT_TRUE(set(modelText("printed", 2), false, error));
  // Capture starts after loading, so the text searched comes from print() and not from set().
  qlm_test::LogCapture log;
  model_->print();
  const std::string text = log.text();
  EXPECT_NE(text.find("[Text][md5: " + model_->md5() + "]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Text][name: printed]"), std::string::npos) << text;
}
