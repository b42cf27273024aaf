// Doors of the device proxy against a libmodbus server: "CallDoor" reached
// as the dispatcher reaches it, the door's step in the device thread's
// status pass, and the door status as a subscriber receives it.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"

namespace {

using device_test::ModbusTestServer;
using device_test::SceneBuilder;
using proxy_test::countLines;
using proxy_test::modbusDoor;
using proxy_test::raisedText;
using Table = ModbusTestServer::Table;

// Drives door calls through the proxy while its device thread polls a live Modbus server. The
// tests look at the result from three sides: the requests the server logged, the command queue
// read under `_doorMutex`, and the status entries a subscriber received. Because the device thread
// runs on its own, a test waits for a condition or for further status entries before it concludes
// that something did or did not happen. The server has to listen before the proxy starts, since
// the scene's device is given its port.
constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kWriteCoil = 5;
// A write-coil request carries the coil's new state in the field where a read carries its count,
// so coilWrites() finds this value in quantity().
constexpr uint16_t kOn = 0xFF00;
constexpr const char* kNotSatisfied = "The command to open or close the door is not satisfied and cannot be send";

class DoorTest : public proxy_test::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_TRUE(server_.start()) << server_.error();
  }
  void start(const SceneBuilder& scene) { startProxy({{"dev-a", server_.port()}}, scene); }

  // (address, value) of the coil writes the server received, in order.
  std::vector<std::pair<uint16_t, uint16_t>> coilWrites() const {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const auto& r : server_.requests()) {
      if (r.function() == kWriteCoil) out.emplace_back(r.address(), r.quantity());
    }
    return out;
  }
  // `door` is the position in the scene, not a name: with D7 added before D1, queued(0) is D7's
  // queue. The lock is needed because the device thread takes commands off the same queue.
  size_t queued(size_t door) {
    std::lock_guard<std::mutex> lock(proxy_->_doorMutex);
    return proxy_->doors[door].commands.size();
  }
  // Waits for `passes` more entries of `name` that satisfy `wanted`.
  template <typename Wanted>
  bool passes(const std::string& name, size_t passes, Wanted wanted) {
    // Entries received before this call do not count, so an old status cannot satisfy the wait.
    // The matching entries need not follow one another directly.
    const size_t seen = doorEntries(name).size();
    return qlm_test::waitUntil([&] {
      size_t n = 0;
      const auto all = doorEntries(name);
      for (size_t i = seen; i < all.size(); ++i) n += wanted(all[i]) ? 1 : 0;
      return n >= passes;
    });
  }

  ModbusTestServer server_{proxy_test::deviceTables()};
};

// Also holds for a connected door whose status read failed, since such a door is published as not
// open.
const auto closedAndConnected = [](const qlm::protocol::vyr::Message_DoorStatus& e) {
  return e.connected() && !e.door_status() && !e.forbidden();
};

TEST_F(DoorTest, AClosedDoorOpensOnTheNextPassAndAnOpenDoorRefusesToOpen) {
  start(SceneBuilder().door("D1", modbusDoor("dev-a")));
  // Makes sure the proxy has seen the door closed before the open command is given.
  ASSERT_TRUE(passes("D1", 1, closedAndConnected));

  caller_.callDoor("D1", 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return server_.bit(Table::Coils, 16); }));
  // The coil changes at the server before the proxy has handled the reply, so the log line gets a
  // wait of its own.
  EXPECT_TRUE(qlm_test::waitUntil([&] { return countLines(log_, "[OpenDoor][Ok|D1]") == 1; }));
  EXPECT_EQ(coilWrites(), (std::vector<std::pair<uint16_t, uint16_t>>{{16, kOn}}));
  EXPECT_EQ(queued(0), 0u);

  // The status coil now reads open: an open command does not fit.
  server_.setBit(Table::Coils, 0, true);
  // The refusal depends on the state the proxy last read, so the open state must have been
  // published before the second call.
  ASSERT_TRUE(passes("D1", 1, [](const auto& e) { return e.connected() && e.door_status(); }));
  caller_.callDoor("D1", 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return countLines(log_, kNotSatisfied) == 1; }));
  EXPECT_EQ(countLines(log_, "[DoorCommandError][D1|1|1]"), 1u);
  EXPECT_EQ(queued(0), 0u);
  // Still the one write from the first call: the refused command was dropped, neither sent nor
  // kept for later.
  EXPECT_EQ(coilWrites().size(), 1u);
}

TEST_F(DoorTest, RefusedCallsQueueNothingAndAReloadClearsTheirErrors) {
  start(SceneBuilder().door("D1", modbusDoor("dev-a")));
  struct Case {
    const char* name;
    const char* door;
    int cmd;
    bool forbidden;
    uint16_t code;  // 0: none raised
    const char* text;
    const char* line;
  };
  // Door names are matched by exact case, so "d1" counts as a door that is not connected. An
  // invalid command is only logged, while the other two refusals also raise an error.
  const Case cases[] = {
      {"name in another case", "d1", 1, false, VyrProxy::kNotConnectedError, "Door not connected: d1",
       "[CallDoor][NotConnected|d1|1]"},
      {"neither open nor close", "D1", 2, false, 0, "", "[CallDoor][InvalidCommand|2]"},
      {"forbidden door", "D1", 1, true, VyrProxy::kForbiddenError, "Calling forbidden door: D1",
       "[CallDoor][Forbidden|D1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only the error it raised itself.
    qlm::ErrorCodes::Instance()->reset();
    {
      std::lock_guard<std::mutex> lock(proxy_->_doorMutex);
      proxy_->doors[0].forbidden = c.forbidden;
    }
    caller_.callDoor(c.door, c.cmd);
    // Checked without waiting: a refusal is logged and raised before the call returns, without the
    // device thread.
    EXPECT_EQ(countLines(log_, c.line), 1u);
    EXPECT_EQ(queued(0), 0u);
    const auto errors = qlm::ErrorCodes::Instance()->errors();
    if (c.code == 0) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors.size(), 1u);
      EXPECT_EQ(raisedText(c.code), c.text);
    }
  }
  // The forbidden flag goes out with the door's state; nothing was written.
  EXPECT_TRUE(passes("D1", 2, [](const auto& e) { return e.connected() && e.forbidden(); }));
  EXPECT_TRUE(coilWrites().empty());

  std::string error;
  ASSERT_TRUE(SceneBuilder().door("D1", modbusDoor("dev-a")).apply(error)) << error;
  ASSERT_TRUE(proxy_->reloadIfChanged());
  // The last case left its forbidden error standing, so an empty table shows that the reload
  // cleared it.
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->errors().empty());
}

TEST_F(DoorTest, ADoorWithAnInvalidStatusCodeRaisesAndIsNeverPublished) {
  // D7 comes first and so has queue 0; D1 is the working door whose entries show that passes go
  // on.
  start(SceneBuilder().door("D7", modbusDoor("dev-a", 0, 7)).door("D1", modbusDoor("dev-a")));
  caller_.callDoor("D7", 1);
  // Each pass publishes one message per door it publishes.
  ASSERT_TRUE(passes("D1", 3, closedAndConnected));
  EXPECT_TRUE(doorEntries("D7").empty());
  // The total equals D1's share, so no message went out for D7 under any name.
  EXPECT_EQ(recorder_.doors().size(), doorEntries("D1").size());
  EXPECT_EQ(raisedText(VyrProxy::kInvalidFunctionCodeError), "D7 Invalid status function code: 7");
  // The command was accepted but stays queued, because a door without a readable status is never
  // worked.
  EXPECT_EQ(queued(0), 1u);
  EXPECT_TRUE(coilWrites().empty());
}

TEST_F(DoorTest, AStatusReadAnsweredByAnExceptionWritesNothingAndKeepsTheCommand) {
  // Coil 100 lies outside the server's table.
  start(SceneBuilder().door("DX", modbusDoor("dev-a", 100, 1)));
  caller_.callDoor("DX", 1);
  ASSERT_TRUE(passes("DX", 3, closedAndConnected));
  // The exception is an answer, so the door stays connected; the failed read is logged again on
  // every pass.
  EXPECT_GE(countLines(log_, "[DoorInfo][ReadFailed|DX|2 Illegal Address]"), 3u);
  EXPECT_EQ(queued(0), 1u);
  EXPECT_TRUE(coilWrites().empty());
}

TEST_F(DoorTest, ADeviceThatStopsKeepsTheQueueAndWorksItOnePerPassOnceBack) {
  start(SceneBuilder().door("D1", modbusDoor("dev-a")));
  ASSERT_TRUE(passes("D1", 1, closedAndConnected));
  server_.stop();
  const auto down = [](const auto& e) { return !e.connected() && !e.door_status(); };
  ASSERT_TRUE(passes("D1", 1, down));
  caller_.callDoor("D1", 1);
  caller_.callDoor("D1", 1);
  // Two further passes without a connection must leave both commands in the queue.
  ASSERT_TRUE(passes("D1", 2, down));
  EXPECT_EQ(queued(0), 2u);

  ASSERT_TRUE(server_.start()) << server_.error();
  ASSERT_TRUE(qlm_test::waitUntil([&] { return coilWrites().size() == 2; }));
  EXPECT_EQ(queued(0), 0u);
  // The door still reads closed, so both go to the open output, each after
  // its own pass's status read.
  std::vector<uint8_t> functions;
  // Only status reads and coil writes matter for the order, so other requests are left out.
  for (const auto& r : server_.requests()) {
    if (r.function() == kReadCoils || r.function() == kWriteCoil) functions.push_back(r.function());
  }
  std::vector<size_t> writesAt;
  for (size_t i = 0; i < functions.size(); ++i) {
    if (functions[i] == kWriteCoil) writesAt.push_back(i);
  }
  ASSERT_EQ(writesAt.size(), 2u);
  EXPECT_EQ(functions[writesAt[0] - 1], kReadCoils);
  EXPECT_EQ(functions[writesAt[1] - 1], kReadCoils);
  // In a sequence such as 1, 1, 5, 1, 5 the writes stand at 2 and 4. A distance of 2 means exactly
  // one read between them, so the two commands were not sent in one pass.
  EXPECT_EQ(writesAt[1] - writesAt[0], 2u);
}

}  // namespace
