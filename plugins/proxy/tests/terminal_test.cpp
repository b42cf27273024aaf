// Call terminals of the device proxy against a libmodbus server:
// "CallTerminal" reached as the order interface reaches it, and the
// terminal status of the device thread's status pass.
#include <string>

#include <gtest/gtest.h>

#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"

namespace {

using device_test::ModbusTestServer;
using device_test::SceneBuilder;
using proxy_test::countLines;
using proxy_test::proxyTerminal;
using Table = ModbusTestServer::Table;

struct Call {
  const char* name;
  const char* terminal;
  int runMode, value, address, addressType;
  int expected;
  bool reachesDevice;
};

class TerminalTest : public proxy_test::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_TRUE(server_.start()) << server_.error();
    server_.setRegister(Table::HoldingRegisters, 2, 65535);
    server_.setBit(Table::Coils, 5, true);
  }
  // T1 reads holding register 2 and writes coil 3; T2 reads coil 5 and
  // writes holding register 6.
  void start(bool configParameter) {
    startProxy({{"dev-a", server_.port()}},
               SceneBuilder()
                   .terminal("T1", proxyTerminal("dev-a", 2, 3, 3, 15, configParameter))
                   .terminal("T2", proxyTerminal("dev-a", 5, 1, 6, 6, configParameter)));
    ASSERT_TRUE(allConnected());
  }
  void run(const Call& c) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.requestCount();
    EXPECT_EQ(caller_.callTerminal(c.terminal, c.runMode, c.value, c.address, c.addressType), c.expected);
    EXPECT_EQ(server_.requestCount(), before + (c.reachesDevice ? 1 : 0));
  }

  ModbusTestServer server_{proxy_test::deviceTables()};
};

TEST_F(TerminalTest, ConfiguredItemsAreReachedByTerminalName) {
  start(true);
  const Call calls[] = {
      // The caller's address and function code have no effect.
      {"register read as it stands", "T1", 1, 0, -1, -1, 65535, true},
      {"coil written with 15", "T1", 2, 7, 99, 99, 1, true},
      {"the second terminal's coil", "T2", 1, 0, 3, 3, 1, true},
      {"the second terminal's register", "T2", 2, 0x12345, 0, 0, 1, true},
      {"neither read nor write", "T1", 3, 0, 2, 3, -1, false},
      {"no such terminal", "T3", 1, 0, 2, 3, -1, false},
  };
  for (const Call& c : calls) run(c);
  EXPECT_TRUE(server_.bit(Table::Coils, 3));
  EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, 6), 0x2345);
  EXPECT_EQ(countLines(log_, "CallTerminal out"), 2u);
}

TEST_F(TerminalTest, CallerChosenItemsAreCheckedAndExceptionsFail) {
  start(false);
  const Call calls[] = {
      {"register read", "T1", 1, 0, 2, 3, 65535, true},
      {"coil written with 15", "T1", 2, 7, 3, 15, 1, true},
      {"coil write asked as 5", "T1", 2, 1, 4, 5, -1, false},
      {"address and code -1", "T1", 1, 0, -1, -1, -1, false},
      {"read answered by an exception", "T1", 1, 0, 200, 3, -1, true},
      {"write answered by an exception", "T2", 2, 1, 200, 6, -1, true},
  };
  for (const Call& c : calls) run(c);
  EXPECT_TRUE(server_.bit(Table::Coils, 3));
  EXPECT_FALSE(server_.bit(Table::Coils, 4));
  EXPECT_EQ(countLines(log_, "[T1][Write|WrongFunctionCode|4|5|1]"), 1u);
  EXPECT_EQ(countLines(log_, "[T1][Read|WrongFunctionCode|65535|65535]"), 1u);
}

TEST_F(TerminalTest, EachPassPublishesEveryTerminalAloneWithItsDeviceState) {
  start(true);
  const auto up = [](const TerminalEntry& e) { return e.connected() && e.reachable(); };
  ASSERT_TRUE(arrives([&] { return terminalEntries("T1"); }, up));
  ASSERT_TRUE(arrives([&] { return terminalEntries("T2"); }, up));
  // The pass itself exchanges nothing with the device: a device that went
  // away shows once a call has found it gone.
  server_.stop();
  EXPECT_EQ(caller_.callTerminal("T1", 1, 0, 0, 0), -1);
  const auto down = [](const TerminalEntry& e) { return !e.connected() && !e.reachable(); };
  EXPECT_TRUE(arrives([&] { return terminalEntries("T1"); }, down));
  EXPECT_TRUE(arrives([&] { return terminalEntries("T2"); }, down));
  // terminalEntries checks that every message holds one terminal.
  EXPECT_EQ(recorder_.terminals().size(), terminalEntries("T1").size() + terminalEntries("T2").size());
}

}  // namespace
