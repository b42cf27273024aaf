// The lift adapter's hoists: libmodbus servers holding registers 10001 to
// 10019 stand in for the hoists, and the tests set the registers as a hoist
// would. Covers the scene reading, the ready writes after a connect, the
// published state from the status bits, the run sequences of both modes,
// calls queued on one hoist, and runs ended by a dropped link or the time
// limit.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lift_adapter_fixture.h"

namespace {

using namespace lift_test;
using device_test::ModbusTestServer;
using device_test::SceneBuilder;

constexpr uint16_t kReady = 1u << 0;     // not in manual mode
constexpr uint16_t kCar = 1u << 2;       // Hoist_car
constexpr uint16_t kStanding = 1u << 3;  // standing ready
constexpr uint16_t kRunEnd = 1u << 4;    // the run has ended (with 10001 = 2)
constexpr uint16_t kEStop = 1u << 5;

// A register write the hoist received: the address and the values written.
struct Write {
  uint16_t address;
  std::vector<uint16_t> values;
  bool operator==(const Write& o) const { return address == o.address && values == o.values; }
};

std::ostream& operator<<(std::ostream& out, const Write& w) {
  out << w.address << ":=";
  for (uint16_t v : w.values) out << " 0x" << std::hex << v << std::dec;
  return out;
}

// The writes (codes 6 and 16) among the requests from the `from`-th on.
std::vector<Write> writes(const ModbusTestServer& server, size_t from = 0) {
  std::vector<Write> out;
  const auto requests = server.requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.function() == 6) out.push_back({r.address(), {r.quantity()}});
    if (r.function() == 16 && r.bytes.size() >= 13u + 2u * r.quantity()) {
      Write w{r.address(), {}};
      for (size_t k = 0; k < r.quantity(); ++k) {
        w.values.push_back(static_cast<uint16_t>((r.bytes[13 + 2 * k] << 8) | r.bytes[14 + 2 * k]));
      }
      out.push_back(w);
    }
  }
  return out;
}

const std::vector<Write> kPreparation = {{10001, {0}}, {10015, {0}}, {10018, {1}}, {10019, {1}}};

class HoistTest : public LiftAdapterFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }

  // One hoist "H1" on the server, standing ready at layer 1.
  void startHoist(const LiftTiming& timing = shortTiming(), const std::string& areaFloors = "") {
    setStatus(kReady | kStanding);
    server_.setRegister(Table::HoldingRegisters, 10002, 1);
    start(SceneBuilder().lift("H1", liftProperties("127.0.0.1", server_.port(), "modbus", areaFloors)), timing);
    ASSERT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.available(); }));
  }
  void setStatus(uint16_t bits) { server_.setRegister(Table::HoldingRegisters, 10008, bits); }
  // Waits until the hoist has received `count` writes from the `from`-th
  // request on.
  bool writesArrive(size_t from, size_t count) {
    return qlm_test::waitUntil([&] { return writes(server_, from).size() >= count; });
  }
  // Waits until the adapter has published the hoist `passes` more times.
  bool morePasses(size_t passes) {
    const size_t seen = entries("H1").size();
    return qlm_test::waitUntil([&] { return entries("H1").size() >= seen + passes; });
  }
  // Lets the running run end, as the hoist does on arrival.
  void arrive(uint16_t bits) {
    server_.setRegister(Table::HoldingRegisters, 10001, 2);
    setStatus(bits | kRunEnd);
  }

  ModbusTestServer server_{hoistMapping()};
};

TEST_F(HoistTest, OnlyCompleteModbusAndTcpLiftsGetDrivers) {
  // Port 1 on 127.0.0.1: nothing listens, every connect is refused.
  SceneBuilder scene;
  scene.lift("no-port", liftProperties("127.0.0.1", 0, "modbus"))
      .lift("no-ip", liftProperties("", server_.port(), "modbus"))
      .lift("other", liftProperties("127.0.0.1", server_.port(), "canbus"))
      .lift("no-protocol", {device_test::textProperty("ip", "127.0.0.1"), device_test::numberProperty("port", 1)})
      .lift("unreachable", liftProperties("127.0.0.1", 1, "tcp"));
  start(scene);

  ASSERT_TRUE(qlm_test::waitUntil([&] { return entries("unreachable").size() >= 3; }));
  for (const auto& e : entries("unreachable")) {
    EXPECT_EQ(e.connection_status(), 0u);
    EXPECT_FALSE(e.available());
  }
  for (const auto& m : recorder_.lifts()) EXPECT_EQ(m.lifts(0).name(), "unreachable");
  EXPECT_TRUE(adapter_->hoists().empty());
  EXPECT_EQ(adapter_->jbos().size(), 1u);
}

TEST_F(HoistTest, ConnectWritesTheReadyRegisters) {
  startHoist();
  EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, 10018), 1);
  EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, 10019), 1);
  const auto all = writes(server_);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], (Write{10018, {1}}));
  EXPECT_EQ(all[1], (Write{10019, {1}}));
}

TEST_F(HoistTest, StatusBitsGiveThePublishedState) {
  startHoist();
  const struct {
    uint16_t bits;
    bool available;
    uint32_t code;
    const char* reason;
    uint32_t state;
  } cases[] = {
      {kReady | kStanding, true, 0, "", 0},
      {kReady, true, 0, "", 2},
      {0, false, 1, "The hoist is in manual mode!  ", 2},
      {kReady | kEStop | kStanding, false, 5, "The hoist is currently in emergency stop!  ", 0},
      {kEStop | kStanding, false, 5, "The hoist is in manual mode!  The hoist is currently in emergency stop!  ", 0},
  };
  uint16_t layer = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    // A new layer marks a status read after the change; the read after
    // that one has seen the new bits for sure.
    setStatus(c.bits);
    server_.setRegister(Table::HoldingRegisters, 10002, ++layer);
    LiftEntry got;
    ASSERT_TRUE(qlm_test::waitUntil([&] {
      const auto all = entries("H1");
      for (size_t i = 0; i + 1 < all.size(); ++i) {
        if (all[i].lift_current_area() != std::to_string(layer)) continue;
        got = all[i + 1];
        return true;
      }
      return false;
    }));
    EXPECT_EQ(got.connection_status(), 1u);
    EXPECT_EQ(got.available(), c.available);
    EXPECT_EQ(got.lift_state(), c.state);
    if (c.available) {
      EXPECT_EQ(got.unavailable_reason_size(), 0);
    } else {
      ASSERT_EQ(got.unavailable_reason_size(), 1);
      EXPECT_EQ(got.unavailable_reason(0).error_code(), c.code);
      EXPECT_EQ(got.unavailable_reason(0).error_reason(), c.reason);
    }
  }
}

TEST_F(HoistTest, RunModeZeroWritesTheTargetAndEndsOnArrival) {
  startHoist();
  const size_t from = server_.requestCount();
  caller_.callLift("H1", "3", 0);
  ASSERT_TRUE(writesArrive(from, 6));
  std::vector<Write> expected = kPreparation;
  expected.push_back({10015, {2}});
  expected.push_back({10013, {0xC6DE, 0x002D}});  // (3 + 300000) * 10 = 3000030
  EXPECT_EQ(writes(server_, from), expected);

  arrive(kReady | kStanding);
  ASSERT_TRUE(writesArrive(from, 10));
  EXPECT_TRUE(qlm_test::waitUntil([&] { return logged("runMode = 0 ok"); }));
  const auto all = writes(server_, from);
  EXPECT_EQ(std::vector<Write>(all.begin() + 6, all.end()), kPreparation);
  EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, 10001), 0);
}

TEST_F(HoistTest, RunModeOneWaitsForTheCar) {
  startHoist();
  const size_t from = server_.requestCount();
  caller_.callLift("H1", "4", 1);
  ASSERT_TRUE(writesArrive(from, 4));
  // Without the car nothing is written but the preparation.
  ASSERT_TRUE(morePasses(3));
  EXPECT_EQ(writes(server_, from), kPreparation);

  setStatus(kReady | kStanding | kCar);
  ASSERT_TRUE(writesArrive(from, 7));
  std::vector<Write> expected = kPreparation;
  expected.push_back({10016, {1}});
  expected.push_back({10015, {2}});
  expected.push_back({10013, {0x84A8, 0x001E}});  // (4 + 200000) * 10 = 2000040
  EXPECT_EQ(writes(server_, from), expected);

  // The car has to go back before the end counts.
  server_.setRegister(Table::HoldingRegisters, 10001, 2);
  setStatus(kReady | kStanding | kCar | kRunEnd);
  ASSERT_TRUE(morePasses(3));
  EXPECT_EQ(writes(server_, from).size(), 7u);
  arrive(kReady | kStanding);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return logged("runMode = 1 ok"); }));
  EXPECT_EQ(writes(server_, from).size(), 11u);
}

TEST_F(HoistTest, TargetsThatAreNoLayerAreRefused) {
  startHoist();
  for (const char* target : {"-1", "", "3a", "abc", "999999999"}) {
    SCOPED_TRACE(target);
    int32_t layer = 0;
    uint32_t code = 0;
    EXPECT_FALSE(GLOBAL::hoistTargetCode(target, 0, layer, code));
  }
  const size_t from = server_.requestCount();
  caller_.callLift("H1", "-1", 0);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return logged("hoist_layer error!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"); }));
  // A refused run writes only the preparation made before it.
  EXPECT_EQ(writes(server_, from), kPreparation);
}

// The dispatcher calls a lift to a scene area and reads the area back: the
// lift's areaFloorTable gives the layer of a run (run mode 0) and the area
// of the layer the hoist reports.
TEST_F(HoistTest, DispatcherCallsRunToTheLayerOfTheAreaAndStatusNamesTheArea) {
  startHoist(shortTiming(), kAreaFloors);
  EXPECT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.lift_current_area() == "Floor1"; }));
  server_.setRegister(Table::HoldingRegisters, 10002, 7);  // a layer no area has: shown as it is
  EXPECT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.lift_current_area() == "7"; }));
  server_.setRegister(Table::HoldingRegisters, 10002, 1);
  ASSERT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.lift_current_area() == "Floor1"; }));

  // Refused calls write nothing, not even the preparation.
  size_t from = server_.requestCount();
  const struct {
    const char* lift;
    const char* area;
    const char* why;
  } refused[] = {{"H1", "Cellar", "has no floor for the area"},
                 {"H1", "Roof", "its floor x is no layer of the hoist"},
                 {"H9", "Floor1", "no lift of that name"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.area);
    caller_.callArea(c.lift, c.area);
    EXPECT_TRUE(qlm_test::waitUntil([&] {
      return logged(std::string("CallLift refused: lift ") + c.lift + ", area " + c.area + ": ") && logged(c.why);
    }));
  }
  caller_.callArea("H1", "CLOSEDOOR");  // a hoist has no door: nothing to do
  ASSERT_TRUE(morePasses(3));
  EXPECT_TRUE(writes(server_, from).empty());
  EXPECT_FALSE(logged("CallLift refused: lift H1, area CLOSEDOOR"));

  from = server_.requestCount();
  caller_.callArea("H1", "Floor3");
  ASSERT_TRUE(writesArrive(from, 6));
  std::vector<Write> expected = kPreparation;
  expected.push_back({10015, {2}});
  expected.push_back({10013, {0xC6DE, 0x002D}});  // layer 3, run mode 0: 3000030
  EXPECT_EQ(writes(server_, from), expected);
  server_.setRegister(Table::HoldingRegisters, 10002, 3);
  arrive(kReady);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return logged("runMode = 0 ok"); }));
  EXPECT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.lift_current_area() == "Floor3" && e.lift_state() == 2; }));
  // Log lines name the operation that writes them.
  EXPECT_EQ(functionOf("Hoist_Starts_Run layer 3"), "GLOBAL::Hoist_Starts_Run");
  EXPECT_EQ(functionOf("Info.Hoist_control_mode =  1"), "GLOBAL::Hoist_GetInfo");
}

TEST_F(HoistTest, CallsOnOneHoistRunOneAfterTheOther) {
  startHoist();
  const size_t from = server_.requestCount();
  caller_.callLift("H1", "3", 0);
  caller_.callLift("H1", "5", 0);
  ASSERT_TRUE(writesArrive(from, 6));
  ASSERT_TRUE(morePasses(3));
  EXPECT_EQ(writes(server_, from).size(), 6u) << "the second run started before the first ended";

  arrive(kReady | kStanding);
  // First run's closing preparation, then the second call's preparation
  // and its target.
  ASSERT_TRUE(writesArrive(from, 16));
  const auto all = writes(server_, from);
  EXPECT_EQ(all[15], (Write{10013, {0xC6F2, 0x002D}}));  // (5 + 300000) * 10 = 3000050
}

TEST_F(HoistTest, DroppedLinkEndsAWaitingRun) {
  startHoist();
  caller_.callLift("H1", "3", 0);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return writes(server_).size() >= 8; }));
  server_.stop();
  EXPECT_TRUE(qlm_test::waitUntil([&] { return logged("dropped, the run ends"); }));
  EXPECT_TRUE(arrives("H1", [](const LiftEntry& e) { return e.connection_status() == 0; }));
}

TEST_F(HoistTest, RunEndsAfterTheTimeLimit) {
  LiftTiming timing = shortTiming();
  timing.runLimit = std::chrono::milliseconds(100);
  startHoist(timing);
  caller_.callLift("H1", "3", 0);
  EXPECT_TRUE(qlm_test::waitUntil([&] { return logged("did not finish its run within"); }));
}

}  // namespace
