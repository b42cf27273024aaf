// Shared helpers of the device proxy's tests: the user-data folder of the
// test process (the real bin table lives there), robot models with devices
// of type "proxy", the JSON the scene editor writes into the proxy's scene
// properties, a proxy whose inner state the tests may read, the plug-in
// that calls the proxy's services as the dispatcher and the order
// interface do, and a fixture that sets them up with a status recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chasis/model.h"
#include "storekeep/bin_monitor_storage.h"
#include "support/core_test_support.h"
#include "lift_controller/lift_frame.h"
#include "support/log_capture.h"
#include "support/modbus_test_server.h"
#include "support/raw_peer.h"
#include "support/scene_builder.h"
#include "support/status_recorder.h"
#include "support/temp_dir.h"
#include "utils/code.h"
#include "utils/error_codes.h"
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

// The tables of a test device: 32 entries of each kind from address 0, so
// that address 100 and above lie outside and are answered by an exception.
inline device_test::ModbusTestServer::Mapping deviceTables() {
  device_test::ModbusTestServer::Mapping m;
  m.coils = m.inputBits = m.holdingRegisters = m.inputRegisters = {0, 32};
  return m;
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

// A door with the template's outputs and its own status item.
inline device_test::Properties modbusDoor(const std::string& proxy, int statusAddress, int statusCode) {
  return {type({{"proxy",
                 {{"proxyName", value(proxy)}, {"open", item(16, 5, 1)}, {"close", item(16, 5, 0)},
                  {"status", item(statusAddress, statusCode, 1)}}}})};
}

// A call terminal on `proxy` reading one item and writing another.
inline device_test::Properties proxyTerminal(const std::string& proxy, int readAddress, int readCode,
                                             int writeAddress, int writeCode, bool configParameter) {
  return {type({{"proxy",
                 {{"proxyName", value(proxy)}, {"registerOne", item(readAddress, readCode)},
                  {"registerTwo", item(writeAddress, writeCode)}}}}),
          device_test::flagProperty("isConfigParameter", configParameter)};
}

// A lift with its area-floor table, driven through the Modbus registers of
// the template (its state block read from input register `blockAddress`)
// or through a lift controller.
inline device_test::Properties modbusLift(const std::string& proxy, const json& areaFloors, bool withDoor,
                                          int blockAddress = 0) {
  json group = modbusLiftGroup(proxy);
  group["liftCurrFloor"] = item(blockAddress, 4);
  return {type({{"proxy", group}}), device_test::textProperty("areaFloorTable", areaFloors.dump()),
          device_test::flagProperty("door", withDoor)};
}
inline device_test::Properties controllerLift(const std::string& proxy, const json& areaFloors) {
  return {type({{"verIr", {{"proxyName", value(proxy)}}}}),
          device_test::textProperty("areaFloorTable", areaFloors.dump())};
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
  using VyrProxy::_doorMutex;
  using VyrProxy::_liftBindings;
  using VyrProxy::_liftMutex;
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

// The caller of the proxy's services, as the dispatcher ("CallDoor",
// "CallLift", "CallBin") and the order interface ("CallTerminal") reach
// them: another plug-in's service call through the framework.
class Caller : public qlm::NPluginInterface {
 public:
  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {}
  void run() override {}
  void callDoor(const std::string& door, int cmd) { callService<void>("VyrProxy", "CallDoor", door, cmd); }
  void callLift(const std::string& lift, const std::string& area) {
    callService<void>("VyrProxy", "CallLift", lift, area);
  }
  void callBin(const std::string& bin, int status, int holder) {
    callService<void>("VyrProxy", "CallBin", bin, status, holder);
  }
  int callTerminal(const std::string& terminal, int runMode, int value, int address, int addressType) {
    return callService<int>("VyrProxy", "CallTerminal", terminal, runMode, value, address, addressType);
  }
};

// A lift controller that answers every status query with the current
// status body (the first one, when asked, with a body of 100 bytes) and
// every other request with an acknowledgement.
class FakeController {
 public:
  using Bytes = device_test::RawPeer::Bytes;

  FakeController() {
    peer_.answerEach([this](const Bytes& request) {
      namespace lc = qlm::liftctl;
      const lc::Head head = lc::parseHead(request.data());
      std::string body = R"({"code":0,"msg":"ok"})";
      if (head.instruction == lc::kStatusQuery) {
        std::lock_guard<std::mutex> lock(mutex_);
        body = status_;
        if (oversizeNext_) {
          oversizeNext_ = false;
          body = R"({"currentFloor":"9","doorStatus":"OPEN","pad":")";
          body += std::string(100 - body.size() - 2, 'x') + "\"}";
        }
      }
      return device_test::RawPeer::Step{false, {lc::buildFrame(head.instruction, body)}, false};
    });
  }
  ~FakeController() { peer_.stop(); }  // the responder uses the members below
  FakeController(const FakeController&) = delete;
  FakeController& operator=(const FakeController&) = delete;

  uint16_t port() const { return peer_.port(); }
  void setStatus(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = body;
  }
  void oversizeNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    oversizeNext_ = true;
  }
  std::vector<Bytes> requests() const { return peer_.requests(); }
  size_t connections() const { return peer_.connections(); }

 private:
  device_test::RawPeer peer_{device_test::RawPeer::Framing::LiftController};
  mutable std::mutex mutex_;  // guards status_ and oversizeNext_
  std::string status_ = R"({"currentFloor":"3","doorStatus":"OPEN"})";
  bool oversizeNext_ = false;
};

// Log lines whose message is `message`.
inline size_t countLines(const qlm_test::LogCapture& log, const std::string& message) {
  size_t n = 0;
  for (const auto& line : log.lines()) n += line.message == message ? 1 : 0;
  return n;
}

// The text of a raised error; empty when it is not raised.
inline std::string raisedText(uint16_t code) {
  const auto errors = qlm::ErrorCodes::Instance()->errors();
  const auto found = errors.find(code);
  return found == errors.end() ? std::string() : found->second.text();
}

// A proxy set up as the host sets it up, with a caller of its services
// (named "VyrDispatcher") and a recorder of its three status topics.
class ProxyFixture : public ::testing::Test {
 protected:
  using Doors = device_test::StatusRecorder::Doors;
  using Lifts = device_test::StatusRecorder::Lifts;
  using Terminals = device_test::StatusRecorder::Terminals;
  using DoorEntry = qlm::protocol::vyr::Message_DoorStatus;
  using LiftEntry = qlm::protocol::vyr::Message_LiftStatus;
  using TerminalEntry = qlm::protocol::vyr::Message_TerminalStatus;

  void SetUp() override {
    userDataDir();
    qlm::ErrorCodes::Instance()->reset();
  }
  void TearDown() override { proxy_.reset(); }

  // Sets the model of the devices and the scene, sets the proxy up and
  // runs its first reload: the device and bin threads run.
  void startProxy(const std::vector<ModelDevice>& devices, const device_test::SceneBuilder& scene) {
    std::string error;
    ASSERT_TRUE(setProxyModel(devices, error)) << error;
    ASSERT_TRUE(scene.apply(error)) << error;
    proxy_ = std::make_unique<ProxyUnderTest>();
    core_test::setUpPlugin(*proxy_, "VyrProxy", lua_.get());
    core_test::setUpPlugin(caller_, "VyrDispatcher", lua_.get());
    core_test::setUpPlugin(recorder_, "StatusRecorder", lua_.get());
    recorder_.listenTo<Doors>(*proxy_);
    recorder_.listenTo<Lifts>(*proxy_);
    recorder_.listenTo<Terminals>(*proxy_);
    ASSERT_TRUE(proxy_->reloadIfChanged());
  }

  // Waits until the connection pass has connected every device.
  bool allConnected() const {
    return qlm_test::waitUntil([this] {
      for (const auto& dev : proxy_->_devices) {
        if (!dev->connected.load()) return false;
      }
      return true;
    });
  }

  // The entries published for `name`, in order. Every message must hold
  // exactly one entry.
  std::vector<DoorEntry> doorEntries(const std::string& name) const {
    return entries<DoorEntry>(recorder_.doors(), &Doors::doors_size, &Doors::doors, name);
  }
  std::vector<LiftEntry> liftEntries(const std::string& name) const {
    return entries<LiftEntry>(recorder_.lifts(), &Lifts::lifts_size, &Lifts::lifts, name);
  }
  std::vector<TerminalEntry> terminalEntries(const std::string& name) const {
    return entries<TerminalEntry>(recorder_.terminals(), &Terminals::terminals_size, &Terminals::terminals, name);
  }

  // Waits until one of the entries that `list` returns, past the first
  // `after`, satisfies `wanted`.
  template <typename List, typename Wanted>
  static bool arrives(List list, Wanted wanted, size_t after = 0) {
    return qlm_test::waitUntil([&] {
      const auto all = list();
      for (size_t i = after; i < all.size(); ++i) {
        if (wanted(all[i])) return true;
      }
      return false;
    });
  }

  qlm_test::LogCapture log_;  // outlives the proxy's threads
  core_test::LuaState lua_;
  Caller caller_;
  device_test::StatusRecorder recorder_;
  std::unique_ptr<ProxyUnderTest> proxy_;

 private:
  template <typename Entry, typename Message>
  static std::vector<Entry> entries(const std::vector<Message>& messages, int (Message::*size)() const,
                                    const Entry& (Message::*at)(int) const, const std::string& name) {
    std::vector<Entry> out;
    for (const Message& m : messages) {
      EXPECT_EQ((m.*size)(), 1);
      if ((m.*size)() == 1 && (m.*at)(0).name() == name) out.push_back((m.*at)(0));
    }
    return out;
  }
};

}  // namespace proxy_test

