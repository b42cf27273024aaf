// What the device proxy declares when it is made: the five scene-object
// property templates in the process-wide registry, equal to hand-written
// golden files member for member (number kinds included), and the device
// type "proxy" in the robot model.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "support/proxy_test_support.h"
#include "support/text_file.h"
#include "utils/properties.h"
#include "vyr_proxy.h"

namespace {

using nlohmann::json;

json golden(const std::string& file) {
  return json::parse(qlm_test::readText(std::string(QLM_TEST_SOURCE_DIR) + "/data/" + file));
}

TEST(PropertyTemplates, RegisteredTemplatesEqualTheGoldenFiles) {
  proxy_test::userDataDir();
  VyrProxy proxy;
  const struct {
    const char* cls;
    const char* file;
  } cases[] = {{"Message_Door", "template_door.json"},
               {"Message_Lift", "template_lift.json"},
               {"Message_Terminal", "template_terminal.json"},
               {"Message_BinMonitor", "template_bin_monitor.json"},
               {"Message_BinArea", "template_bin_area.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    json registered;
    ASSERT_TRUE(qlm::utils::Properties::Instance()->get(std::string("/") + c.cls, registered));
    // Compared as text, so that 1.0 and 1, or "503" and 503, differ.
    EXPECT_EQ(registered.dump(), golden(c.file).at(c.cls).dump());
  }
}

TEST(DeviceModel, DeclaresTheProxyDeviceType) {
  proxy_test::userDataDir();
  VyrProxy proxy;
  qlm::chasis::Model* model = qlm::chasis::Model::Instance();
  model->initModel();
  EXPECT_EQ(model->getModelParam<std::string>("proxy.proxy.type"), "modbusTcp");
  EXPECT_EQ(model->getModelParam<std::string>("proxy.proxy.type.modbusTcp.ip"), "127.0.0.1");
  EXPECT_EQ(model->getModelParam<unsigned int>("proxy.proxy.type.modbusTcp.port"), 503u);
  EXPECT_EQ(model->getModelParam<unsigned int>("proxy.proxy.type.modbusTcp.slaveId"), 1u);
  EXPECT_EQ(model->getModelParam<unsigned int>("proxy.proxy.type.modbusTcp.timeout"), 120u);
  EXPECT_EQ(model->getModelParam<std::string>("proxy.proxy.type.Tcp.ip"), "127.0.0.1");
  EXPECT_EQ(model->getModelParam<unsigned int>("proxy.proxy.type.Tcp.port"), 504u);
  EXPECT_EQ(model->getModelParam<unsigned int>("proxy.proxy.type.Tcp.timeout"), 120u);
  EXPECT_EQ(model->getModelDevices("proxy"), std::vector<std::string>{"proxy"});

  qlm::protocol::model::Message_Param port;
  ASSERT_TRUE(model->getParam({"proxy", "proxy", "type", "modbusTcp", "port"}, port));
  EXPECT_EQ(port.uint32_minvalue(), 1u);
  EXPECT_EQ(port.uint32_maxvalue(), 65535u);
  EXPECT_EQ(port.desc(), qlm::utils::code::base64::encode("modbusTcp port"));
}

}  // namespace
