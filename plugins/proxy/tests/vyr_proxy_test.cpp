// The device proxy plug-in object with real parts: set up as the host sets
// a plug-in up, a robot model with two devices of type "proxy" on two
// libmodbus servers, a scene with a coil monitor and a discrete-input
// monitor on the first and a holding-register monitor on the second, the
// real bin table, and "CallBin" reached through the framework's service
// call as the dispatcher reaches it.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"
#include "utils/error_codes.h"

namespace {

using device_test::ModbusTestServer;
using device_test::SceneBuilder;
using nlohmann::json;
using proxy_test::binEntry;
using proxy_test::binMonitorProperties;
using proxy_test::binRow;
using proxy_test::countLines;
using proxy_test::ProxyUnderTest;
using qlm_test::LogCapture;
using Table = ModbusTestServer::Table;
using Request = ModbusTestServer::Request;

constexpr uint8_t kWriteCoil = 5;
constexpr uint8_t kWriteRegister = 6;

// (address, value) of the single writes a server received, in order.
std::vector<std::pair<uint16_t, uint16_t>> writes(const ModbusTestServer& server, uint8_t function) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  for (const Request& r : server.requests()) {
    if (r.function() == function) out.emplace_back(r.address(), r.quantity());
  }
  return out;
}

class VyrProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_test::userDataDir();
    qlm::ErrorCodes::Instance()->reset();
    ASSERT_TRUE(coilServer_.start()) << coilServer_.error();
    ASSERT_TRUE(registerServer_.start()) << registerServer_.error();
    coilServer_.setBit(Table::Coils, 0, true);
    coilServer_.setBit(Table::Coils, 1, false);
    coilServer_.setBit(Table::InputBits, 2, true);
    registerServer_.setRegister(Table::HoldingRegisters, 10, 300);
    registerServer_.setRegister(Table::HoldingRegisters, 11, 7);
  }
  void TearDown() override { proxy_.reset(); }

  // The model of the two devices (the coil server's time-out given) and
  // the scene of the three monitors, then the proxy set up as the host
  // does.
  void createProxy(uint32_t coilDeviceTimeout = 120) {
    std::string error;
    ASSERT_TRUE(proxy_test::setProxyModel(
        {{"dev-a", coilServer_.port(), coilDeviceTimeout}, {"dev-b", registerServer_.port()}}, error))
        << error;
    SceneBuilder scene;
    scene.binMonitor("coils", binMonitorProperties("dev-a", 1, json::array({binEntry("C-01", "AreaC", 0, 1)})))
        .binMonitor("inputs", binMonitorProperties("dev-a", 2, json::array({binEntry("D-01", "AreaD", 2, 3)})))
        .binMonitor("registers", binMonitorProperties("dev-b", 3, json::array({binEntry("R-01", "AreaR", 10, 11)})));
    ASSERT_TRUE(scene.apply(error)) << error;
    proxy_ = std::make_unique<ProxyUnderTest>();
    core_test::setUpPlugin(*proxy_, "VyrProxy", lua_.get());
    core_test::setUpPlugin(dispatcher_, "VyrDispatcher", lua_.get());
  }

  // Polls until the bin's row holds (status, holder, connection status).
  static bool rowBecomes(const std::string& name, int32_t status, int32_t holder, uint32_t connection) {
    return qlm_test::waitUntil([&] {
      const auto row = binRow(name);
      return row && row->binstatus == status && row->holder == holder && row->connection_status == connection;
    });
  }
  // Every bin read once from its connected device.
  bool allRead() {
    return rowBecomes("C-01", 1, 0, 0) && rowBecomes("D-01", 1, 0, 0) && rowBecomes("R-01", 300, 7, 0);
  }

  ModbusTestServer coilServer_{proxy_test::deviceTables()};
  ModbusTestServer registerServer_{proxy_test::deviceTables()};
  LogCapture log_;  // outlives the proxy's threads
  core_test::LuaState lua_;
  proxy_test::Caller dispatcher_;
  std::unique_ptr<ProxyUnderTest> proxy_;
};

TEST_F(VyrProxyTest, FirstCheckLoadsWhatIsInForceAndBinsFollowTheirItems) {
  createProxy();
  proxy_->start();
  ASSERT_TRUE(qlm_test::waitUntil([&] { return countLines(log_, "connected device success") == 2; }));
  EXPECT_EQ(countLines(log_, "VyrProxy::loadconfig"), 1u);
  EXPECT_EQ(countLines(log_, "binMonitorSize = 3 doorSize = 0 liftSize = 0 terminalSize = 0 binAreaSize = 0"), 1u);
  EXPECT_TRUE(rowBecomes("C-01", 1, 0, 0));
  EXPECT_TRUE(rowBecomes("D-01", 1, 0, 0));
  EXPECT_TRUE(rowBecomes("R-01", 300, 7, 0));

  coilServer_.setBit(Table::Coils, 1, true);
  registerServer_.setRegister(Table::HoldingRegisters, 10, 65535);
  EXPECT_TRUE(rowBecomes("C-01", 1, 1, 0));
  EXPECT_TRUE(rowBecomes("R-01", 65535, 7, 0));
  // A pass before the first connection pass finds the devices down.
  EXPECT_TRUE(qlm_test::waitUntil([] { return !qlm::ErrorCodes::Instance()->errorExists(VyrProxy::kBinReadError); }));
}

TEST_F(VyrProxyTest, AReadAnsweredByAnExceptionStoresNothing) {
  createProxy();
  SceneBuilder scene;
  // Coils 100 and 101 lie outside the server's table: it answers with an
  // exception and keeps the link.
  scene.binMonitor("coils", binMonitorProperties("dev-a", 1, json::array({binEntry("C-01", "AreaC", 0, 1),
                                                                          binEntry("X-01", "AreaX", 100, 101)})));
  std::string error;
  ASSERT_TRUE(scene.apply(error)) << error;
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(qlm_test::waitUntil([&] {
    return countLines(log_, "coil read binstatus error") >= 1 && countLines(log_, "coil read binholder error") >= 1;
  }));
  EXPECT_TRUE(rowBecomes("C-01", 1, 0, 0));
  const auto row = binRow("X-01");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->connection_status, 1u);
  // An exception is the device's answer, not a failed read.
  EXPECT_FALSE(qlm::ErrorCodes::Instance()->errorExists(VyrProxy::kBinReadError));
}

// 54004 follows failed reads of bins only: a read answered (also by an
// exception), a monitor whose function code names no table (one error line,
// whatever the passes) and a device never reached raise nothing. Each case
// has a coil monitor beside it whose holder the test toggles, to know that
// passes went by.
TEST_F(VyrProxyTest, BinReadErrorIsRaisedByFailedReadsOnly) {
  const struct {
    const char* name;
    uint32_t funCode;  // of the monitor on the register server
    uint16_t status, holder;
    bool registerServerUp;
    size_t funCodeLines;
  } cases[] = {
      {"answered", 3, 10, 11, true, 0},
      {"answered by an exception", 3, 100, 101, true, 0},
      {"function code 5", 5, 10, 11, true, 1},
      {"function code 0", 0, 10, 11, true, 1},
      {"device never reached", 3, 10, 11, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlm::ErrorCodes::Instance()->reset();
    log_.clear();
    if (c.registerServerUp && !registerServer_.running()) {
      ASSERT_TRUE(registerServer_.start()) << registerServer_.error();
    }
    if (!c.registerServerUp) registerServer_.stop();
    createProxy();
    SceneBuilder scene;
    scene.binMonitor("coils", binMonitorProperties("dev-a", 1, json::array({binEntry("C-01", "AreaC", 0, 1)})))
        .binMonitor("case", binMonitorProperties("dev-b", c.funCode,
                                                 json::array({binEntry("X-01", "AreaX", c.status, c.holder)})));
    std::string error;
    ASSERT_TRUE(scene.apply(error)) << error;
    ASSERT_TRUE(proxy_->reloadIfChanged());
    for (int holder : {1, 0, 1, 0}) {
      coilServer_.setBit(Table::Coils, 1, holder != 0);
      ASSERT_TRUE(rowBecomes("C-01", 1, holder, 0));
    }
    EXPECT_FALSE(qlm::ErrorCodes::Instance()->errorExists(VyrProxy::kBinReadError));
    EXPECT_EQ(countLines(log_, "funcode error in update bindata"), c.funCodeLines);
    proxy_.reset();
  }
}

// A read that finds the device gone raises 54004; it stands while the
// device is down, though the other device's bins are read, and reads that
// work again clear it.
TEST_F(VyrProxyTest, BinReadErrorClearsWhenReadsWorkAgain) {
  createProxy();
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(allRead());
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  EXPECT_FALSE(codes->errorExists(VyrProxy::kBinReadError));
  registerServer_.setBehaviour(ModbusTestServer::Behaviour::VanishAfterRequest);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return codes->errorExists(VyrProxy::kBinReadError); }));
  ASSERT_TRUE(rowBecomes("R-01", 300, 7, 1));
  for (int holder : {1, 0}) {
    coilServer_.setBit(Table::Coils, 1, holder != 0);
    ASSERT_TRUE(rowBecomes("C-01", 1, holder, 0));
  }
  EXPECT_TRUE(codes->errorExists(VyrProxy::kBinReadError));
  ASSERT_TRUE(registerServer_.start()) << registerServer_.error();
  registerServer_.setRegister(Table::HoldingRegisters, 10, 301);
  EXPECT_TRUE(rowBecomes("R-01", 301, 7, 0));
  EXPECT_TRUE(qlm_test::waitUntil([&] { return !codes->errorExists(VyrProxy::kBinReadError); }));
}

TEST_F(VyrProxyTest, ReloadsOnEverySceneChangeAndOnModelChangesButTheFirst) {
  createProxy();
  EXPECT_TRUE(proxy_->reloadIfChanged());  // the first check
  EXPECT_FALSE(proxy_->reloadIfChanged());

  std::string error;
  const std::vector<proxy_test::ModelDevice> model = {{"dev-a", coilServer_.port()}};
  ASSERT_TRUE(proxy_test::setProxyModel(model, error)) << error;
  EXPECT_FALSE(proxy_->reloadIfChanged());
  ASSERT_TRUE(proxy_test::setProxyModel(model, error)) << error;
  EXPECT_TRUE(proxy_->reloadIfChanged());
  EXPECT_EQ(proxy_->_devices.size(), 1u);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(SceneBuilder().apply(error)) << error;
    EXPECT_TRUE(proxy_->reloadIfChanged());
    EXPECT_TRUE(proxy_->binMonitors.empty());
  }
}

TEST_F(VyrProxyTest, AStoppedDeviceMarksItsBinsAndRaisesTheTimeOutUntilItIsBack) {
  createProxy(1);
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(allRead());

  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  std::atomic<bool> timeOutCleared{false};
  boost::signals2::scoped_connection watch = codes->connectChangedSignal([&](std::vector<uint16_t> changed) {
    for (uint16_t c : changed) {
      if (c == VyrProxy::kDeviceTimeoutError && !codes->errorExists(c)) timeOutCleared = true;
    }
  });

  coilServer_.stop();
  // Every pass marks the bins of the stopped device, and keeps their values.
  ASSERT_TRUE(rowBecomes("C-01", 1, 0, 1));
  ASSERT_TRUE(rowBecomes("D-01", 1, 0, 1));
  qlm::utils::db::binStorage().updateConnectionStatus("C-01", 0);
  EXPECT_TRUE(rowBecomes("C-01", 1, 0, 1));
  EXPECT_TRUE(codes->errorExists(VyrProxy::kBinReadError));

  // Past its time-out the code stands, though the other device is connected.
  ASSERT_TRUE(qlm_test::waitUntil([&] { return codes->errorExists(VyrProxy::kDeviceTimeoutError); }));
  timeOutCleared = false;
  const size_t passes = countLines(log_, "VyrProxy::connectDevice out");
  ASSERT_TRUE(qlm_test::waitUntil([&] { return countLines(log_, "VyrProxy::connectDevice out") >= passes + 3; }));
  EXPECT_FALSE(timeOutCleared.load());
  EXPECT_TRUE(codes->errorExists(VyrProxy::kDeviceTimeoutError));
  EXPECT_TRUE(rowBecomes("R-01", 300, 7, 0));

  ASSERT_TRUE(coilServer_.start()) << coilServer_.error();
  EXPECT_TRUE(qlm_test::waitUntil([&] { return !codes->errorExists(VyrProxy::kDeviceTimeoutError); }));
  EXPECT_TRUE(rowBecomes("C-01", 1, 0, 0));
  EXPECT_TRUE(qlm_test::waitUntil([&] { return !codes->errorExists(VyrProxy::kBinReadError); }));
  proxy_.reset();  // no more changes of the codes while `watch` and its flag go
}

TEST_F(VyrProxyTest, CallBinReturnsFirstAndWritesInCallOrderHolderBeforeStatus) {
  createProxy();
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(allRead());
  {
    // While a reload would hold the global lock, calls return and wait.
    std::lock_guard<std::mutex> reload(proxy_->_globalMutex);
    dispatcher_.callBin("C-01", 1, 0);
    dispatcher_.callBin("C-01", 0, 1);
    EXPECT_TRUE(writes(coilServer_, kWriteCoil).empty());
  }
  ASSERT_TRUE(qlm_test::waitUntil([&] { return writes(coilServer_, kWriteCoil).size() == 4; }));
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {{1, 0x0000}, {0, 0xFF00}, {1, 0xFF00}, {0, 0x0000}};
  EXPECT_EQ(writes(coilServer_, kWriteCoil), expected);
  EXPECT_TRUE(rowBecomes("C-01", 0, 1, 0));
}

// While the writer cannot reach the device, calls beyond the queue's bound
// are dropped with a warning instead of piling up; those queued still go
// out in order once it can.
TEST_F(VyrProxyTest, CallBinQueueIsBounded) {
  createProxy();
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(allRead());
  const size_t calls = VyrProxy::kMaxBinWrites + 40;
  {
    std::lock_guard<std::mutex> reload(proxy_->_globalMutex);
    for (size_t i = 0; i < calls; ++i) dispatcher_.callBin("C-01", static_cast<int>(i % 2), 0);
  }
  const size_t dropped = countLines(log_, "CallBin: too many writes wait, this one is dropped: C-01");
  // The writer may have taken the first call off the queue before it blocked.
  EXPECT_GE(dropped, 39u);
  EXPECT_LE(dropped, 40u);
  const size_t sent = calls - dropped;
  EXPECT_TRUE(qlm_test::waitUntil([&] { return writes(coilServer_, kWriteCoil).size() == 2 * sent; },
                                  std::chrono::seconds(60)));
}

TEST_F(VyrProxyTest, CallBinWritesRegistersAndRefusesReadOnlyTables) {
  createProxy();
  ASSERT_TRUE(proxy_->reloadIfChanged());
  ASSERT_TRUE(allRead());
  dispatcher_.callBin("D-01", 1, 1);
  dispatcher_.callBin("R-01", 7, 8);
  dispatcher_.callBin("unknown", 1, 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return writes(registerServer_, kWriteRegister).size() == 2; }));
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {{11, 8}, {10, 7}};
  EXPECT_EQ(writes(registerServer_, kWriteRegister), expected);
  EXPECT_EQ(countLines(log_, "CallBin error funCode load error"), 1u);
  EXPECT_TRUE(writes(coilServer_, kWriteCoil).empty());
  EXPECT_TRUE(writes(coilServer_, kWriteRegister).empty());
  EXPECT_TRUE(rowBecomes("R-01", 7, 8, 0));
}

TEST_F(VyrProxyTest, WorkersEndWhenNothingIsBound) {
  std::string error;
  ASSERT_TRUE(proxy_test::setProxyModel({}, error)) << error;
  proxy_ = std::make_unique<ProxyUnderTest>();
  core_test::setUpPlugin(*proxy_, "VyrProxy", lua_.get());
  core_test::setUpPlugin(dispatcher_, "VyrDispatcher", lua_.get());
  SceneBuilder scene;
  scene.binMonitor("coils", binMonitorProperties("dev-a", 1, json::array({binEntry("C-01", "AreaC", 0, 1)})));
  ASSERT_TRUE(scene.apply(error)) << error;
  ASSERT_TRUE(proxy_->reloadIfChanged());
  dispatcher_.callBin("C-01", 1, 1);
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    return countLines(log_, "No device") == 1 && countLines(log_, "No bins.") == 1 &&
           countLines(log_, "VyrProxy, StatusUpdate, ThreadEnd") == 1 &&
           countLines(log_, "VyrProxy::binThread out, _binThreadrRun = 0") == 1;
  }));
  const auto row = binRow("C-01");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->connection_status, 1u);
  EXPECT_TRUE(writes(coilServer_, kWriteCoil).empty());
}

}  // namespace
