// Shared helpers of the device proxy's tests: the user-data folder of the
// test process (the real bin table lives there), robot models with devices
// of type "proxy", the JSON the scene editor writes into the proxy's scene
// properties, and a proxy whose inner state the tests may read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "storekeep/bin_monitor_storage.h"
#include "support/scene_builder.h"
#include "support/temp_dir.h"
#include "utils/code.h"
#include "utils/filesystem.h"
#include "vyr_proxy.h"

namespace proxy_test {

using nlohmann::json;

// The user-data folder of the whole test process, set on first use: the
// process-wide bin table is opened below it the first time it is used. It
// is made before the table and so removed after it.
inline const std::string& userDataDir() {
  static const qlm_test::TempDir dir;
  static const bool set = [] {
    qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir.path());
    return true;
  }();
  (void)set;
  return dir.path();
}

// One device of type "proxy" in the robot model.
struct ModelDevice {
  std::string name;
  uint16_t port = 0;
  uint32_t timeout = 120;  // seconds
  bool enabled = true;
};

// Sets a robot model holding the devices (without saving it); every call
// is a change of the model, so the store signals it.
inline bool setProxyModel(const std::vector<ModelDevice>& devices, std::string& error) {
  static int generation = 0;
  json list = json::array();
  for (const ModelDevice& d : devices) {
    const json params = json::array({
        {{"key", "ip"}, {"type", "string"}, {"stringValue", "127.0.0.1"}},
        {{"key", "port"}, {"type", "uint32"}, {"uint32Value", d.port}},
        {{"key", "slaveId"}, {"type", "uint32"}, {"uint32Value", 1}},
        {{"key", "timeout"}, {"type", "uint32"}, {"uint32Value", d.timeout}},
    });
    const json combo = {{"childKey", "modbusTcp"},
                        {"childParams", json::array({{{"key", "modbusTcp"}, {"params", params}}})}};
    list.push_back({{"name", d.name},
                    {"isEnable", d.enabled},
                    {"deviceParams", json::array({{{"key", "type"}, {"type", "comboParam"}, {"comboParam", combo}}})}});
  }
  const json model = {{"model", "proxy-test-" + std::to_string(++generation)},
                      {"deviceTypes", json::array({{{"name", "proxy"}, {"devices", list}}})}};
  const std::string text = model.dump();
  return qlm::chasis::Model::Instance()->set(model, qlm::utils::code::md5(text),
                                              std::vector<char>(text.begin(), text.end()), error, false);
}

// ---- scene properties as the editor writes them ----

// A group property: a descriptor whose "value" the proxy reads.
inline json value(const json& v) { return json{{"value", v}}; }
// A register property: the compact JSON text of one Modbus item.
inline json item(int address, int addressType) {
  return value(json{{"address", address}, {"addressType", addressType}}.dump());
}
inline json item(int address, int addressType, int v) {
  return value(json{{"address", address}, {"addressType", addressType}, {"value", v}}.dump());
}
// The property "type": a choice between groups.
inline device_test::Property type(const json& groups) { return device_test::textProperty("type", groups.dump()); }

// A door driven through `proxy`, with the template's registers.
inline device_test::Properties modbusDoor(const std::string& proxy) {
  return {type({{"proxy",
                 {{"proxyName", value(proxy)}, {"open", item(16, 5, 1)}, {"close", item(16, 5, 0)},
                  {"status", item(0, 1, 1)}}}})};
}

// A Modbus lift on `proxy`, with the template's registers.
inline json modbusLiftGroup(const std::string& proxy) {
  return {{"proxyName", value(proxy)},  {"liftCurrFloor", item(0, 4)},   {"liftStatus", item(2, 4)},
          {"liftDoorStatus", item(4, 4)}, {"liftUrgentStatus", item(6, 4)}, {"liftTargetFloor", item(0, 16)}};
}

// One bin of a monitor's "binJson".
inline json binEntry(const std::string& name, const std::string& area, int address, int holderAddress) {
  return {{"binname", name}, {"binareaname", area}, {"binaddress", address}, {"binholderaddress", holderAddress}};
}
inline device_test::Properties binMonitorProperties(const std::string& proxy, uint32_t funCode, const json& bins) {
  return {device_test::numberProperty("funCode", funCode), device_test::textProperty("proxyName", proxy),
          device_test::textProperty("binJson", bins.dump())};
}

// The stored row of a bin, if there is one.
inline std::optional<qlm::utils::db::BinDO> binRow(const std::string& name) {
  auto row = qlm::utils::db::binStorage().getBin(name);
  if (!row) return std::nullopt;
  return *row;
}

// The proxy with its records, devices and locks open to the tests.
class ProxyUnderTest : public VyrProxy {
 public:
  using VyrProxy::_binMonitorBindings;
  using VyrProxy::_devices;
  using VyrProxy::_doorBindings;
  using VyrProxy::_globalMutex;
  using VyrProxy::_isConfigParameter;
  using VyrProxy::_liftBindings;
  using VyrProxy::_terminalBindings;
  using VyrProxy::binMonitors;
  using VyrProxy::doors;
  using VyrProxy::lifts;
  using VyrProxy::loadConfig;
  using VyrProxy::terminalList;

  // The device a record is bound to (null: unbound).
  template <typename Record>
  static const device* boundTo(const std::map<Record*, device*>& bindings, const Record& record) {
    const auto found = bindings.find(const_cast<Record*>(&record));
    return found == bindings.end() ? nullptr : found->second;
  }
};

}  // namespace proxy_test
