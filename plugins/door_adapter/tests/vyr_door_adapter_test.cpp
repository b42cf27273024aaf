// The door adapter against libmodbus servers as I/O modules: the doors'
// inputs published in every message, "CallDoor" switching the outputs,
// calls that match no door, scene changes that replace and add doors.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "door_adapter_fixture.h"
#include "support/raw_peer.h"

namespace {

using namespace door_test;
using device_test::ModbusTestServer;
using device_test::RawPeer;
using device_test::SceneBuilder;

constexpr const char* kCallError = "The mode is not equal to 0 or 1, or the automatic door name is not equal";

class DoorAdapterTest : public DoorAdapterFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module1_.start()) << module1_.error();
    ASSERT_TRUE(module2_.start()) << module2_.error();
  }
  SceneBuilder twoDoors() const {
    SceneBuilder s;
    s.door("D1", doorProperties(module1_.port())).door("D2", doorProperties(module2_.port()));
    return s;
  }
  // The coil writes (code 5) a module received.
  static size_t coilWrites(const ModbusTestServer& module) {
    size_t n = 0;
    for (const auto& r : module.requests()) n += r.function() == 5 ? 1 : 0;
    return n;
  }

  ModbusTestServer module1_{moduleMapping()};
  ModbusTestServer module2_{moduleMapping()};
};

TEST_F(DoorAdapterTest, EveryMessageCarriesBothDoorsFromTheirInputs) {
  module1_.setBit(Table::Coils, kDI, true);
  start(twoDoors());
  ASSERT_TRUE(arrives([](const Doors& d) {
    const DoorEntry* d1 = find(d, "D1");
    const DoorEntry* d2 = find(d, "D2");
    return d1 && d2 && d1->connected() && d2->connected() && d1->in_place() && d1->door_status() &&
           !d2->in_place() && !d2->door_status();
  }));
  module1_.setBit(Table::Coils, kDI, false);
  module2_.setBit(Table::Coils, kDI, true);
  ASSERT_TRUE(arrives([](const Doors& d) {
    const DoorEntry* d1 = find(d, "D1");
    const DoorEntry* d2 = find(d, "D2");
    return d1 && d2 && !d1->in_place() && d2->in_place() && d2->door_status();
  }));
  for (const auto& m : recorder_.doors()) {
    ASSERT_EQ(m.doors_size(), 2);
    EXPECT_EQ(m.doors(0).name(), "D1");
    EXPECT_EQ(m.doors(1).name(), "D2");
  }
  // The inputs are read by code 1 at DI.
  for (const auto& r : module1_.requests()) {
    if (r.function() == 1) {
      EXPECT_EQ(r.address(), kDI);
    }
  }
}

TEST_F(DoorAdapterTest, CallDoorSwitchesTheOutput) {
  start(twoDoors());
  ASSERT_TRUE(connected("D1") && connected("D2"));
  caller_.callDoor("D1", 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return module1_.bit(Table::Coils, kDO); }));
  caller_.callDoor("D1", 0);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return coilWrites(module1_) == 2; }));
  EXPECT_FALSE(module1_.bit(Table::Coils, kDO));
  EXPECT_EQ(coilWrites(module2_), 0u);
  EXPECT_EQ(count(kCallError), 0u);
}

TEST_F(DoorAdapterTest, CallsThatMatchNoDoorWriteNothing) {
  start(twoDoors());
  ASSERT_TRUE(connected("D1") && connected("D2"));
  const struct {
    const char* door;
    int mode;
  } cases[] = {{"nowhere", 1}, {"D1", 2}, {"D1", -1}, {"", 0}};
  for (const auto& c : cases) caller_.callDoor(c.door, c.mode);
  // Calls run in order: once this one has written, the others are done.
  caller_.callDoor("D2", 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return module2_.bit(Table::Coils, kDO); }));
  EXPECT_EQ(coilWrites(module1_), 0u);
  EXPECT_EQ(coilWrites(module2_), 1u);
  EXPECT_EQ(count(kCallError), 4u);
}

TEST_F(DoorAdapterTest, SceneChangeClosesTheOldSocketsAndDoorsReconnect) {
  start(twoDoors());
  ASSERT_TRUE(connected("D1") && connected("D2"));
  const auto old = adapter_->doors();
  std::string error;
  ASSERT_TRUE(twoDoors().apply(error)) << error;
  // The slot ran on this thread: the replaced doors' sockets are closed.
  for (const auto& door : old) EXPECT_FALSE(door->client.socket_handle.isOpen());
  const auto now = adapter_->doors();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_NE(now[0], old[0]);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return now[0]->connected() && now[1]->connected(); }));
  caller_.callDoor("D2", 1);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return module2_.bit(Table::Coils, kDO); }));
}

TEST_F(DoorAdapterTest, DoorsAddedToASceneWithoutDoorsArePolled) {
  start(SceneBuilder());
  std::string error;
  ASSERT_TRUE(twoDoors().apply(error)) << error;
  EXPECT_TRUE(connected("D1") && connected("D2"));
}

TEST_F(DoorAdapterTest, UnreachableDoorIsPublishedUnconnected) {
  SceneBuilder s;
  // Port 1 on 127.0.0.1: nothing listens, every connect is refused.
  s.door("D1", doorProperties(module1_.port())).door("gone", doorProperties(1));
  start(s);
  ASSERT_TRUE(connected("D1"));
  ASSERT_TRUE(qlm_test::waitUntil([&] { return count("Connection Error = 1") >= 2; }));
  for (const auto& m : recorder_.doors()) EXPECT_FALSE(find(m, "gone")->connected());
}

// All doors share one transaction counter: the requests of both modules,
// in the order they were read, carry 1, 2, 3, ... without a gap or a
// repeat.
TEST_F(DoorAdapterTest, RequestsOfAllDoorsAreNumberedInOneSequence) {
  start(twoDoors());
  ASSERT_TRUE(connected("D1") && connected("D2"));
  caller_.callDoor("D2", 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return module2_.bit(Table::Coils, kDO); }));
  ASSERT_TRUE(qlm_test::waitUntil([&] { return module1_.requestCount() >= 3 && module2_.requestCount() >= 3; }));
  adapter_.reset();  // no request after this point
  std::vector<ModbusTestServer::Request> all = module1_.requests();
  for (const auto& r : module2_.requests()) all.push_back(r);
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].transaction(), i + 1) << "request " << i << ", function " << int(all[i].function());
    EXPECT_EQ(all[i].unit(), 1);
  }
}

// A read whose reply does not come, or does not answer it, marks the door
// unconnected and logs the head of what came; the adapter's log lines name
// the function that writes them.
TEST_F(DoorAdapterTest, AFailedReadLogsTheReplyHead) {
  RawPeer peer;
  // The read is answered for another transaction (0x1234), 4 bytes after
  // the head: unit 1, function 1, one byte of coils.
  peer.serve({RawPeer::Step{true, {{0x12, 0x34, 0x00, 0x00, 0x00, 0x04, 0x01, 0x01, 0x01, 0x01}}, true}});
  SceneBuilder s;
  s.door("D1", doorProperties(peer.port()));
  start(s);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return count("funcode = 1") == 1; }));
  for (const char* line : {"transmission id = 4660", "protocol = 0", "Message length = 4", "slaverid = 1"}) {
    EXPECT_EQ(count(line), 1u) << line;
  }
  ASSERT_TRUE(arrives([](const Doors& d) { return find(d, "D1") && !find(d, "D1")->connected(); }));
  const struct {
    const char* message;
    const char* function;
  } named[] = {{"funcode = 1", "VyrDoorAdapter::message_debug"},
               {"doorinplace = 0", "VyrDoorAdapter::DoorInfo"},
               {"Connected ok = 0", "VyrDoorAdapter::modbus_connect"},
               {"door_number = 1", "VyrDoorAdapter::get_door_info"}};
  for (const auto& n : named) {
    bool seen = false;
    for (const auto& line : log_.lines()) {
      if (line.message != n.message) continue;
      seen = true;
      EXPECT_EQ(line.function, n.function) << n.message;
    }
    EXPECT_TRUE(seen) << n.message;
  }
}

// A peer that closes without an answer leaves no head to show.
TEST_F(DoorAdapterTest, AReadWithoutReplyLogsThatNothingCame) {
  RawPeer peer;
  peer.serve({RawPeer::Step{true, {}, true}});
  SceneBuilder s;
  s.door("D1", doorProperties(peer.port()));
  start(s);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return count("recv error = 0") == 1; }));
  EXPECT_EQ(count("transmission id = 0"), 0u);
}

}  // namespace
