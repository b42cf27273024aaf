// The plug-in's link to the robot model store: registered device types end
// up in the merged model, and every change call-back hears of a change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chasis/model.h"
#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "utils/code.h"
#include "utils/filesystem.h"

namespace {

// Loads an empty model into the model singleton after a plug-in stub has declared one device type,
// then looks for that type in the merged message. The stub's overrides do nothing, so the test
// exercises the inherited declaring and call-back methods. The type and both call-backs are
// registered before set() and initModel(), and the merged message is read last.
class Device : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
};

TEST(ModelStore, DeclaredDeviceTypesReachTheModelAndChangesReachEveryCallBack) {
  core_test::TempDir dir;
  qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
  Device plugin;
  plugin.setName("DoorPlugin");
  auto param = plugin.createModelParam("ip", "ip", "127.0.0.1", "address", "", false);
  auto device = plugin.createModelDevice("door", "a door", true, true,
                                         {plugin.createModelDeviceParam("conn", "", plugin.createModelArrayParam({param}),
                                                                        false)});
  plugin.loadModelDeviceType(plugin.createModelDeviceType("door", "doors", 4, 0, {device}));

  std::vector<std::vector<std::string>> first, second;
  plugin.setModelChangeCallBack([&](std::vector<std::string> names) { first.push_back(names); });
  plugin.setModelChangeCallBack([&](std::vector<std::string> names) { second.push_back(names); });

  qlm::chasis::Model* model = qlm::chasis::Model::Instance();
  // The device type list is empty, so a "door" in the merged message has to come from the
  // plug-in's declaration.
  const std::string text = R"({"model":"m","deviceTypes":[]})";
  std::string error;
  // The parsed JSON, the checksum and the bytes are all taken from the same text, so the three
  // arguments describe one model.
  ASSERT_TRUE(model->set(nlohmann::json::parse(text), qlm::utils::code::md5(text),
                         std::vector<char>(text.begin(), text.end()), error, false))
      << error;
  model->initModel();
  EXPECT_FALSE(first.empty());
  // Equal counts show that the second registration was added beside the first and did not replace
  // it.
  EXPECT_EQ(first.size(), second.size());

  qlm::protocol::model::Message_Model merged;
  ASSERT_TRUE(model->getModelMsg(merged));
  bool found = false;
  for (const auto& type : merged.device_types()) found = found || type.name() == "door";
  EXPECT_TRUE(found);

  plugin.clearLoadedDeviceTypes();
}

}  // namespace
