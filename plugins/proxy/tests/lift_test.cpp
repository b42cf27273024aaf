// Lifts of the device proxy: Modbus lifts against a libmodbus server and
// controller lifts against a raw-socket fake controller; "CallLift"
// reached as the dispatcher reaches it, and the lift status of the device
// thread's status pass.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lift_controller/lift_frame.h"
#include "support/modbus_test_server.h"
#include "support/proxy_test_support.h"

namespace {

using device_test::ModbusTestServer;
using device_test::RawPeer;
using device_test::SceneBuilder;
using nlohmann::json;
using proxy_test::countLines;
using proxy_test::raisedText;
using Bytes = RawPeer::Bytes;
using LiftEntry = qlm::protocol::vyr::Message_LiftStatus;
using Table = ModbusTestServer::Table;
namespace lc = qlm::liftctl;

// Exercises two kinds of lift that share the proxy's call service and status message but work
// differently. A call to a Modbus lift writes its target registers before it returns, so those
// tests check the server's log at once. A call to a controller lift is queued, and the device
// thread sends it in a later pass after a status query, so those tests wait and then examine the
// order of the frames. Published status is awaited in both cases, because it comes from the device
// thread's passes.
constexpr uint8_t kWriteRegisters = 16;

// L1 has a door and reads its state from input register 0, L2 has none
// and reads from 16, LX reads outside the server's table. Each writes its
// target to holding registers 0 and 1.
const json kFloors = {{"A5", "5"}, {"Bm", "-1"}, {"F3", "3"}, {"G3", "3"}, {"X", "abc"}, {"Big", "9999999999"}};

// All three lifts share one device, so the failing block of LX also shows that one lift's
// exception does not disturb the others.
class ModbusLiftTest : public proxy_test::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    ASSERT_TRUE(server_.start()) << server_.error();
    startProxy({{"dev-a", server_.port()}}, SceneBuilder()
                                                .lift("L1", proxy_test::modbusLift("dev-a", kFloors, true, 0))
                                                .lift("L2", proxy_test::modbusLift("dev-a", kFloors, false, 16))
                                                .lift("LX", proxy_test::modbusLift("dev-a", kFloors, false, 100)));
    ASSERT_TRUE(allConnected());
  }
  // The two values of every write of several registers, in order.
  std::vector<std::vector<uint16_t>> targetWrites() const {
    std::vector<std::vector<uint16_t>> out;
    for (const auto& r : server_.requests()) {
      // The data of a Modbus TCP write of several registers starts at byte 13, after the 7-byte
      // header, function code, address, quantity and byte count. Two registers therefore need 17
      // bytes, and shorter frames are skipped before they are indexed. Data bytes 00 05 00 00 give
      // {5, 0}.
      if (r.function() != kWriteRegisters || r.bytes.size() < 17) continue;
      EXPECT_EQ(r.address(), 0);
      EXPECT_EQ(r.quantity(), 2);
      out.push_back({static_cast<uint16_t>((r.bytes[13] << 8) | r.bytes[14]),
                     static_cast<uint16_t>((r.bytes[15] << 8) | r.bytes[16])});
    }
    return out;
  }
  // Registers are set one at a time, so a pass can read a half-changed block; callers wait for an
  // entry that matches in full.
  void setBlock(uint16_t start, const std::vector<uint16_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
      server_.setRegister(Table::InputRegisters, static_cast<uint16_t>(start + i), values[i]);
    }
  }

  ModbusTestServer server_{proxy_test::deviceTables()};
};

TEST_F(ModbusLiftTest, CallLiftWritesTheFloorOfTheAreaLowWordFirst) {
  struct Case {
    const char* area;
    std::vector<uint16_t> written;  // empty: nothing written
    const char* errorLine;          // the refusal, if any
  };
  // The floor is sent as a 32-bit number, low word first: 5 becomes {5, 0} and -1 becomes {0xFFFF,
  // 0xFFFF}. An unknown area and an area whose floor is no number get the same refusal, while
  // 9999999999 is a number but does not fit. CLOSEDOOR writes nothing and is not refused either.
  const Case cases[] = {
      {"A5", {5, 0}, nullptr},
      {"Bm", {0xFFFF, 0xFFFF}, nullptr},
      {"CLOSEDOOR", {}, nullptr},
      {"nowhere", {}, "[CallLift][L1|nowhere|no floor number]"},
      {"X", {}, "[CallLift][L1|X|no floor number]"},
      {"Big", {}, "[CallLift][L1|Big|floor out of range]"},
      // The locks were released: the next call is served.
      {"F3", {3, 0}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    // Writes add up over the cases, so each case is judged by the growth since this count.
    const size_t before = targetWrites().size();
    caller_.callLift("L1", c.area);
    const auto writes = targetWrites();
    ASSERT_EQ(writes.size(), before + (c.written.empty() ? 0 : 1));
    if (!c.written.empty()) {
      EXPECT_EQ(writes.back(), c.written);
    }
    if (c.errorLine) {
      EXPECT_EQ(countLines(log_, c.errorLine), 1u);
    }
  }
  // Refusals for a bad floor are only logged; none of them enters the error table.
  EXPECT_TRUE(qlm::ErrorCodes::Instance()->errors().empty());
}

TEST_F(ModbusLiftTest, TheStateIsReadFromTheRegisterBlock) {
  struct Case {
    const char* name;
    std::vector<uint16_t> block;
    const char* area;
    uint32_t state;
    const char* door;
  };
  // Each pair of words is one value, low word first: floor at 0, running at 2, door at 4, with
  // urgent at 6. State 2 needs a lift that is neither running nor urgent, whatever its door does.
  // Floor 3 belongs to F3 and G3 and is shown as F3, and floor 7, which has no area, as its
  // number. Door words {0, 4} make 0x40000 rather than 4, so the door counts as closed.
  const Case cases[] = {
      {"standing open", {3, 0, 0, 0, 4, 0, 0}, "F3", 2, "OPEN"},
      {"running", {3, 0, 1, 0, 4, 0, 0}, "F3", 0, "OPEN"},
      {"urgent", {3, 0, 0, 0, 4, 0, 1}, "F3", 0, "OPEN"},
      {"floor minus one, door closed", {0xFFFF, 0xFFFF, 0, 0, 2, 0, 0}, "Bm", 2, "CLOSE"},
      {"a floor of no area, door state in the high word", {7, 0, 0, 0, 0, 4, 0}, "7", 2, "CLOSE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setBlock(0, c.block);
    EXPECT_TRUE(arrives([&] { return liftEntries("L1"); },
                        [&](const LiftEntry& e) {
                          return e.available() && e.connection_status() == 1 && e.lift_current_area() == c.area &&
                                 e.lift_state() == c.state && e.doorstatus() == c.door;
                        }));
  }
  // Without a door the door state stays unset; a block answered by an
  // exception gives no state.
  setBlock(16, {4, 0, 0, 0, 4, 0, 0});
  // The door register holds the value that reads as open for L1, but L2 has no door, so its door
  // state stays empty. Floor 4 has no area and appears as "4".
  EXPECT_TRUE(arrives([&] { return liftEntries("L2"); },
                      [](const LiftEntry& e) {
                        return e.available() && e.lift_current_area() == "4" && e.doorstatus().empty();
                      }));
  // An exception reply proves that the link works, so the lift is connected but not available.
  EXPECT_TRUE(arrives([&] { return liftEntries("LX"); },
                      [](const LiftEntry& e) {
                        return !e.available() && e.connection_status() == 1 && e.lift_current_area().empty() &&
                               e.lift_state() == 0;
                      }));
  // Covers every entry since the start, not just the one awaited above.
  for (const LiftEntry& e : liftEntries("LX")) EXPECT_FALSE(e.available());

  server_.stop();
  // Only entries after this point count, so one from before the first connection cannot pass for
  // the loss of it.
  const size_t seen = liftEntries("L1").size();
  EXPECT_TRUE(arrives([&] { return liftEntries("L1"); },
                      [](const LiftEntry& e) { return e.connection_status() == 0 && !e.available(); }, seen));
}

TEST_F(ModbusLiftTest, UnknownAndForbiddenLiftsAreRefused) {
  // Lift names are matched by exact case, and an unknown name is reported as not connected.
  caller_.callLift("l1", "A5");
  EXPECT_EQ(raisedText(VyrProxy::kNotConnectedError), "Lift not connected: l1");
  EXPECT_EQ(countLines(log_, "[CallLift][NotConnected|l1]"), 1u);
  {
    std::lock_guard<std::mutex> lock(proxy_->_liftMutex);
    // L1 was added first, so it has index 0.
    proxy_->lifts[0].forbidden = true;
  }
  caller_.callLift("L1", "A5");
  EXPECT_EQ(raisedText(VyrProxy::kForbiddenError), "Calling forbidden lift: L1");
  EXPECT_TRUE(targetWrites().empty());
  // A forbidden lift is still polled and published; only calls to it are refused.
  EXPECT_TRUE(arrives([&] { return liftEntries("L1"); }, [](const LiftEntry& e) { return e.forbidden(); }));
}

class ControllerLiftTest : public proxy_test::ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    startProxy({{"ctl", controller_.port()}},
               SceneBuilder().lift("C1", proxy_test::controllerLift("ctl", {{"A3", "3"}, {"B2", "2"}})));
  }
  // `after` is the number of entries to skip; pass the count taken before a change to rule out a
  // match with older status.
  bool liftShows(const std::string& area, uint32_t state, const std::string& door, size_t after = 0) {
    return arrives([&] { return liftEntries("C1"); },
                   [&](const LiftEntry& e) {
                     return e.available() && e.connection_status() == 1 && e.lift_current_area() == area &&
                            e.lift_state() == state && e.doorstatus() == door;
                   },
                   after);
  }
  // The lift's texts, as the last status reply set them.
  std::pair<std::string, std::string> texts() {
    // These are the controller's own texts, such as floor "2", where the published entry shows the
    // area "B2". The device thread writes them, hence the lock.
    std::lock_guard<std::mutex> lock(proxy_->_liftMutex);
    return {proxy_->lifts[0].currentFloor, proxy_->lifts[0].doorStatus};
  }

  proxy_test::FakeController controller_;
};

TEST_F(ControllerLiftTest, CallsGoOutOnePerPassAfterAStatusQueryInCallOrder) {
  ASSERT_TRUE(liftShows("A3", 2, "OPEN"));
  caller_.callLift("C1", "A3");
  caller_.callLift("C1", "CLOSEDOOR");
  caller_.callLift("C1", "nowhere");
  caller_.callLift("C1", "B2");
  const Bytes query = {0x5A, 0x00, 0x07, 0xD0, 0x00, 0x00, 0x00, 0x00};
  // Written out byte by byte, so the frame on the wire is compared with fixed bytes. The header
  // has eight bytes and ends in the body length: 0x11 is 17, the length of {"destFloor":"3"}. The
  // query and the close-door request have no body and end in zero.
  const Bytes toThree = {0x5A, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x11, '{', '"', 'd', 'e', 's', 't', 'F',
                         'l',  'o',  'o',  'r',  '"',  ':',  '"',  '3',  '"', '}'};
  const Bytes closeDoor = {0x5A, 0x00, 0x03, 0xE9, 0x00, 0x00, 0x00, 0x00};
  const Bytes toTwo = lc::buildFrame(lc::kGoToFloor, R"({"destFloor":"2"})");
  // Calls are worked in order, so once the last target has arrived, everything before it has been
  // dealt with.
  ASSERT_TRUE(qlm_test::waitUntil([&] {
    const auto all = controller_.requests();
    return !all.empty() && all.back() == toTwo;
  }));
  // The unknown area is queued like the others and is found to have no floor only when its turn
  // comes.
  EXPECT_EQ(countLines(log_, "Target floor is empty"), 1u);
  std::vector<Bytes> targets;
  const auto all = controller_.requests();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == query) continue;
    targets.push_back(all[i]);
    // Every target follows its own pass's status query.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(all[i - 1], query);
  }
  EXPECT_EQ(targets, (std::vector<Bytes>{toThree, closeDoor, toTwo}));
  // The unknown area used a pass too: one query stands alone between the
  // close-door request and the last target.
  size_t queriesBetween = 0;
  // From closeDoor, query, query, toTwo the walk starts at the second query and goes back to
  // closeDoor, counting 2: the pass spent on the unknown area and the one that sent the last
  // target.
  for (size_t i = all.size() - 2; all[i] != closeDoor; --i) queriesBetween += all[i] == query ? 1 : 0;
  EXPECT_EQ(queriesBetween, 2u);
  // The last target's reply is read after the controller took its request.
  EXPECT_TRUE(qlm_test::waitUntil([&] { return countLines(log_, "send lift go targetfloor order ok") == 2u; }));
  // Two floor requests, for 3 and 2; the close-door request has a log line of its own, and the
  // unknown area has neither.
  EXPECT_EQ(countLines(log_, "send lift go targetfloor order ok"), 2u);
  EXPECT_EQ(countLines(log_, "recv lift closedoor order ok"), 1u);
}

TEST_F(ControllerLiftTest, AHundredByteReplyIsDroppedWithTheLinkAndTheNextReplyIsReadRight) {
  ASSERT_TRUE(liftShows("A3", 2, "OPEN"));
  // Sets a status that differs from A3 and OPEN, so its arrival shows that a reply after the
  // oversized one was read.
  controller_.setStatus(R"({"currentFloor":"2","doorStatus":"CLOSE"})");
  controller_.oversizeNext();
  const size_t seen = liftEntries("C1").size();
  ASSERT_TRUE(liftShows("B2", 0, "CLOSE", seen));
  EXPECT_EQ(countLines(log_, "pkgLen = 100"), 1u);
  // The first connection and the one made after the oversized reply; keeping the old link would
  // risk reading leftover bytes as the next header.
  EXPECT_EQ(controller_.connections(), 2u);
  // The oversized reply was refused by its length and never reached the JSON reader.
  EXPECT_EQ(log_.containing("Serialization enclosure error").size(), 0u);
  for (const LiftEntry& e : liftEntries("C1")) EXPECT_NE(e.lift_current_area(), "9");
}

TEST_F(ControllerLiftTest, RepliesThatAreNoStatusLeaveTheTextsAsTheyWere) {
  controller_.setStatus(R"({"currentFloor":"2","doorStatus":"OPEN"})");
  // Sets the texts that each case below must leave in place.
  ASSERT_TRUE(liftShows("B2", 2, "OPEN"));
  struct Case {
    const char* body;
    bool available;  // the reply was read
  };
  // Both texts must be strings, so a number, an array or null in either spoils the whole reply,
  // and the valid one beside it is not taken over. The last body has neither text but still counts
  // as an answer, unlike the empty object.
  const Case cases[] = {
      {"not json", false},
      {"{}", false},
      {"", false},
      {"[1,2]", false},
      {R"({"currentFloor":3,"doorStatus":"OPEN"})", false},
      {R"({"currentFloor":["2"],"doorStatus":"OPEN"})", false},
      {R"({"currentFloor":"2","doorStatus":null})", false},
      {R"({"code":0,"msg":"busy"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    controller_.setStatus(c.body);
    // Two more queries: the second was surely answered with this body.
    const size_t asked = controller_.requests().size();
    ASSERT_TRUE(qlm_test::waitUntil([&] { return controller_.requests().size() >= asked + 2; }));
    const LiftEntry last = liftEntries("C1").back();
    EXPECT_EQ(last.available(), c.available);
    // A body that cannot be used makes the lift unavailable but does not count as a lost
    // connection.
    EXPECT_EQ(last.connection_status(), 1u);
    if (c.available) {
      // The area comes from the floor kept from the earlier status, as this reply names none.
      EXPECT_EQ(last.lift_current_area(), "B2");
    }
    EXPECT_EQ(texts(), std::make_pair(std::string("2"), std::string("OPEN")));
    if (!c.available) {
      // Every pass that gets the same body logs it again, so the count has only a lower bound.
      EXPECT_GE(countLines(log_, std::string("Serialization enclosure error pkg_info.PkgBdy = ") + c.body), 1u);
    }
  }
  // Unlike the oversized reply, these were read to their end, so the link stayed in step and was
  // kept throughout.
  EXPECT_EQ(controller_.connections(), 1u);
}

}  // namespace
