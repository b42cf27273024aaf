// The robot link's fleet status: the real robots' status followed by the
// received simulated robots' status, published every period to a peer on
// the fleet-status topic; the status log's records; error 53200 while fake
// robots report another vehicle id than their own.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/robot_adapter_fixture.h"
#include "utils/error_codes.h"

namespace {

using link_test::RobotAdapterTest;
using link_test::SceneRobot;
using qlm::protocol::vyr::Message_RobotsStatus;
using qlm_test::FakeRobot;

// Error codes live in a process-wide singleton, so this fixture resets them around every test;
// otherwise an error left by one test would satisfy errorExists in the next.
class FleetStatusTest : public RobotAdapterTest {
 protected:
  void SetUp() override {
    RobotAdapterTest::SetUp();
    qlm::ErrorCodes::Instance()->reset();
  }
  void TearDown() override {
    RobotAdapterTest::TearDown();
    qlm::ErrorCodes::Instance()->reset();
  }

  // Checks that each given robot is on record at its address. A failed ASSERT here leaves only
  // start(); the calling test runs on with the failure recorded.
  void start(const std::vector<SceneRobot>& robots) {
    startAdapter();
    wireFleet();
    setScene(robots);
    for (const auto& r : robots) ASSERT_TRUE(robotOn(r.id, r.ip));
  }

  // The simulator's fleet status of robots `ids`.
  void publishSimulated(const std::vector<std::string>& ids) {
    Message_RobotsStatus message;
    // Only the uuid is set, which is why the received statuses can later be expected to have no
    // params at all.
    for (const auto& id : ids) message.add_robots_status()->set_uuid(id);
    peer.publishTopic(message);
  }

  static std::vector<std::string> uuids(const Message_RobotsStatus& fleet) {
    std::vector<std::string> out;
    for (const auto& s : fleet.robots_status()) out.push_back(s.uuid());
    return out;
  }
};

TEST_F(FleetStatusTest, RealRobotsComeFirstThenTheReceivedOnes) {
  FakeRobot a;
  FakeRobot b;
  start({{"R1", SceneRobot::False, a.ip()}, {"R2", SceneRobot::False, b.ip()}});
  publishSimulated({"S1", "S2", "S3"});
  size_t first = 0;
  ASSERT_TRUE(core_test::waitUntil([&] {
    const auto fleets = peer.fleets();
    // Fleets sent before the simulated status arrived are shorter and are passed over. The wait
    // then asks for two more after the first full one: with the first at index 4, at least 7
    // fleets.
    for (first = 0; first < fleets.size(); ++first)
      if (fleets[first].robots_status_size() == 5) return fleets.size() >= first + 3;
    return false;
  }));
  const auto fleets = peer.fleets();
  for (size_t i = first; i < fleets.size(); ++i) {
    ASSERT_EQ(uuids(fleets[i]), (std::vector<std::string>{"R1", "R2", "S1", "S2", "S3"}));
    for (int r = 0; r < 2; ++r) {
      const auto& params = fleets[i].robots_status(r).params();
      ASSERT_GT(params.size(), 0);
      EXPECT_EQ(params.rbegin()->key(), "network_delay");
      // npos means that no character other than a digit was found: "12" passes, "12ms" or "-1"
      // fails.
      EXPECT_EQ(params.rbegin()->string_value().find_first_not_of("0123456789"), std::string::npos);
    }
    for (int s = 2; s < 5; ++s) EXPECT_EQ(fleets[i].robots_status(s).params_size(), 0);
  }
}

TEST_F(FleetStatusTest, AnEmptyFleetIsStillPublishedAndTheIntervalIsReadEachCycle) {
  setScene({});
  startAdapter();
  wireFleet();
  ASSERT_TRUE(core_test::waitUntil([&] { return peer.fleets().size() >= 3; }));
  for (const auto& fleet : peer.fleets()) EXPECT_EQ(fleet.robots_status_size(), 0);

  // Each cycle reads the interval (clearing its changed flag), so a new
  // value rules the next pause.
  auto* interval = dynamic_cast<qlm::MutableParam<unsigned int>*>(adapter->params().find("RobotPushDataInterval"));
  ASSERT_NE(interval, nullptr);
  std::string error;
  ASSERT_TRUE(interval->set(200u, error)) << error;
  EXPECT_TRUE(core_test::waitUntil([&] { return !interval->isChanged(); }));
  // Counted only once the flag is cleared, so the two further fleets show that publishing goes on
  // after the new interval was read.
  const size_t before = peer.fleets().size();
  EXPECT_TRUE(core_test::waitUntil([&] { return peer.fleets().size() >= before + 2; }));
}

TEST_F(FleetStatusTest, StatusLogRecordsRoundHalfAwayFromZero) {
  setScene({});
  startAdapter();
  wireFleet();
  Message_RobotsStatus message;
  auto* s1 = message.add_robots_status();
  s1->set_uuid("S1");
  s1->set_connection_status(1);
  // Four decimals are kept: 1.23456 becomes 1.2346, and 0.00005, half a unit of the last place,
  // becomes 0.0001 where rounding to even would give 0. The negative values mirror this.
  s1->mutable_localization()->set_x(1.23456);
  s1->mutable_localization()->set_y(-1.23456);
  s1->mutable_localization()->set_angle(0.00005);
  s1->mutable_localization()->set_confidence(-0.00005);
  s1->mutable_moves_status()->set_closest_target("AP2");
  s1->mutable_moves_status()->mutable_task_status_package()->set_source_name("AP1");
  auto* ip = s1->add_params();
  ip->set_key("ip");
  // The value carries its own quotes, so it parses as a JSON string and is logged without them;
  // the vehicle_id text below doesn't parse and is logged as it stands.
  ip->set_string_value(R"("127.0.0.9")");
  auto* vehicle = s1->add_params();
  vehicle->set_key("vehicle_id");
  vehicle->set_string_value("S1 not json");
  message.add_robots_status()->set_uuid("S2");
  peer.publishTopic(message);

  // S2 stands last in the message, so its line is awaited before S1's is read with at(0), which
  // throws if there is none.
  ASSERT_TRUE(core_test::waitUntil([&] { return !log.containing("[S2][SimRobotStatus|").empty(); }));
  const std::string line = log.containing("[S1][SimRobotStatus|").at(0);
  const std::string prefix = "[S1][SimRobotStatus|1|{}|";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  // The record lies between the prefix and the line's last character, the bracket that closes the
  // field, hence the extra 1 taken off the length.
  const auto record = nlohmann::json::parse(line.substr(prefix.size(), line.size() - prefix.size() - 1));
  EXPECT_EQ(record["x"].dump(), "1.2346");
  EXPECT_EQ(record["y"].dump(), "-1.2346");
  EXPECT_EQ(record["angle"].dump(), "0.0001");
  EXPECT_EQ(record["confidence"].dump(), "-0.0001");
  EXPECT_EQ(record["ip"], "127.0.0.9");
  EXPECT_EQ(record["vehicle_id"], "S1 not json");
  EXPECT_EQ(record["current_station"], "AP2");
  EXPECT_EQ(record["last_station"], "AP1");
  EXPECT_EQ(record["lock_info"], nlohmann::json::object());
  // A status without them has neither key.
  const std::string other = log.containing("[S2][SimRobotStatus|").at(0);
  EXPECT_EQ(other.find("\"ip\""), std::string::npos) << other;
  EXPECT_EQ(other.find("\"vehicle_id\""), std::string::npos) << other;
}

TEST_F(FleetStatusTest, VehicleIdMismatchesRaiseOneErrorOrderedByIp) {
  FakeRobot a;
  FakeRobot b;
  a.setPushMessage(qlm_test::pushedMessage("R1"));
  b.setPushMessage(qlm_test::pushedMessage("R2"));
  start({{"R1", SceneRobot::False, a.ip()}, {"R2", SceneRobot::False, b.ip()}});
  auto* errors = qlm::ErrorCodes::Instance();
  const auto text = [&] { return errors->errors().at(VyrRobotAdapter::kVehicleIdError).text(); };

  // The robots swapped: first one reports the other's id, then both.
  b.setPushMessage(qlm_test::pushedMessage("R1"));
  ASSERT_TRUE(core_test::waitUntil([&] { return errors->errorExists(VyrRobotAdapter::kVehicleIdError); }));
  a.setPushMessage(qlm_test::pushedMessage("R2"));
  // text() uses at(), which throws while the error is absent, so it is first called once the wait
  // above has seen the error. Two entries mean both robots' reports are in.
  ASSERT_TRUE(core_test::waitUntil([&] { return nlohmann::json::parse(text()).size() == 2; }));
  const bool aFirst = a.ip() < b.ip();
  const std::string firstIp = aFirst ? a.ip() : b.ip();
  const std::string secondIp = aFirst ? b.ip() : a.ip();
  // ordered_json keeps error_msg ahead of ip, which matters because the whole text is compared.
  // Robot a is R1 reporting R2, hence "old: R1, now: R2" beside its address.
  EXPECT_EQ(text(), nlohmann::ordered_json::array(
                        {{{"error_msg", aFirst ? "old: R1, now: R2, please change back!" : "old: R2, now: R1, please change back!"},
                          {"ip", firstIp}},
                         {{"error_msg", aFirst ? "old: R2, now: R1, please change back!" : "old: R1, now: R2, please change back!"},
                          {"ip", secondIp}}})
                        .dump());
  // Re-texted, not raised again.
  EXPECT_EQ(errors->errors().at(VyrRobotAdapter::kVehicleIdError).count(), 1u);

  a.setPushMessage(qlm_test::pushedMessage("R1"));
  // After the line above only b still differs; the error goes once both report their own ids.
  b.setPushMessage(qlm_test::pushedMessage("R2"));
  EXPECT_TRUE(core_test::waitUntil([&] { return !errors->errorExists(VyrRobotAdapter::kVehicleIdError); }));
}

}  // namespace
