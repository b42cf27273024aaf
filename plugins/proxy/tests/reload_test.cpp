// Reloads of the device proxy while its services are called: scenes set
// ten times a second from one thread, the proxy reloading from another, and
// every service ("CallDoor", "CallLift" for a Modbus and a controller lift,
// "CallTerminal", "CallBin") called in a loop from a third, against a
// libmodbus server and a fake lift controller. Run under the thread and
// address sanitizers, this shows the locks keep records, queues and links
// apart.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"

namespace {

using device_test::ModbusTestServer;
using device_test::SceneBuilder;
using nlohmann::json;
using proxy_test::binEntry;
using proxy_test::binMonitorProperties;
using proxy_test::binRow;
using Table = ModbusTestServer::Table;

constexpr auto kChangePeriod = std::chrono::milliseconds(100);
constexpr int kChanges = 30;

class ReloadTest : public proxy_test::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_TRUE(server_.start()) << server_.error();
  }

  ModbusTestServer server_{proxy_test::deviceTables()};
  proxy_test::FakeController controller_;
};

TEST_F(ReloadTest, SceneChangesDuringServiceCallsAreClean) {
  const json floors = {{"A3", "3"}, {"A5", "5"}};
  SceneBuilder full;
  full.door("D1", proxy_test::modbusDoor("dev-a"))
      .lift("L1", proxy_test::modbusLift("dev-a", floors, true))
      .lift("C1", proxy_test::controllerLift("ctl", floors))
      .terminal("T1", proxy_test::proxyTerminal("dev-a", 2, 1, 3, 15, true))
      .binMonitor("coils", binMonitorProperties("dev-a", 1, json::array({binEntry("C-01", "AreaC", 20, 21)})));
  SceneBuilder other;
  other.door("D2", proxy_test::modbusDoor("dev-a")).lift("C1", proxy_test::controllerLift("ctl", floors));
  startProxy({{"dev-a", server_.port()}, {"ctl", controller_.port()}}, full);

  std::atomic<bool> changing{true};
  std::thread caller([&] {
    for (int i = 0; changing.load(); ++i) {
      caller_.callDoor(i % 2 ? "D1" : "D2", i % 2);
      caller_.callLift("L1", "A5");
      caller_.callLift("C1", i % 3 ? "A3" : "CLOSEDOOR");
      caller_.callTerminal("T1", 1 + i % 2, i, 0, 0);
      caller_.callBin("C-01", i % 2, 0);
    }
  });
  std::thread changer([&] {
    std::string error;
    // The last scene set is the full one.
    for (int i = kChanges - 1; i >= 0; --i) {
      EXPECT_TRUE((i % 2 ? other : full).apply(error)) << error;
      std::this_thread::sleep_for(kChangePeriod);  // the pace of the changes, not a wait
    }
    changing = false;
  });
  size_t reloads = 0;
  while (changing.load()) {
    reloads += proxy_->reloadIfChanged() ? 1 : 0;
    std::this_thread::yield();
  }
  changer.join();
  caller.join();
  proxy_->reloadIfChanged();
  EXPECT_GE(reloads, 3u);

  // The proxy serves the last scene.
  ASSERT_TRUE(allConnected());
  server_.setBit(Table::Coils, 16, false);
  const size_t seen = doorEntries("D1").size();
  caller_.callDoor("D1", 1);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return server_.bit(Table::Coils, 16); }));
  EXPECT_TRUE(arrives([&] { return doorEntries("D1"); },
                      [](const DoorEntry& e) { return e.connected(); }, seen));
  EXPECT_TRUE(arrives([&] { return liftEntries("C1"); },
                      [](const LiftEntry& e) { return e.available() && e.lift_current_area() == "A3"; }));
  EXPECT_TRUE(qlm_test::waitUntil([] {
    const auto row = binRow("C-01");
    return row && row->connection_status == 0;
  }));
}

}  // namespace
