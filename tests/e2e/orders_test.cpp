// Orders carried by the simulated robots through the whole real system: an
// outside system posts them to the order interface's HTTP API, the
// dispatcher plans and drives the robots, the simulated robots, door and
// lift carry them out, and each order ends FINISHED both in /orderDetails
// and in orders.sqlite; over the WebSocket push each carrying robot shows
// the order as its current one and moves, and no two robots on one map ever
// come closer than a robot is wide.
//
// One qlm serves the whole suite and its cases run in order, each starting
// where the previous one left the robots. The dispatcher's own park orders
// are switched off, so robots stay where their orders leave them (and no
// case waits for park trips). The site gives its single-lane aisle and
// parking lane to one robot at a time; orders on different robots are
// posted together and take turns there. The last case runs on a site of
// its own with the park orders on.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "e2e/support/e2e_site.h"

namespace {

using e2e::json;
using namespace std::chrono_literals;

constexpr double kRobotWidth = 0.62;  // the demo robots' footprint is 0.9 m x 0.62 m

// Two robots that came closest on one map, over a run of frames.
struct Approach {
  double distance = 1e9;
  std::string first, second;
};

Approach closestApproach(const std::vector<e2e::StatusFrame>& frames) {
  Approach closest;
  for (const e2e::StatusFrame& frame : frames) {
    for (size_t i = 0; i < frame.robots.size(); ++i) {
      for (size_t j = i + 1; j < frame.robots.size(); ++j) {
        const e2e::RobotSample& a = frame.robots[i];
        const e2e::RobotSample& b = frame.robots[j];
        if (a.map != b.map) continue;  // the floors share coordinates
        const double d = std::hypot(a.x - b.x, a.y - b.y);
        if (d < closest.distance) closest = {d, a.uuid, b.uuid};
      }
    }
  }
  return closest;
}

// The samples of `uuid` while it showed `orderId` as its current order.
std::vector<e2e::RobotSample> carrying(const std::vector<e2e::StatusFrame>& frames, const std::string& uuid,
                                       const std::string& orderId) {
  std::vector<e2e::RobotSample> out;
  for (const e2e::RobotSample& s : e2e::track(frames, uuid)) {
    if (s.orderId == orderId) out.push_back(s);
  }
  return out;
}

using e2e::robotOrder;

class OrdersE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = std::make_unique<e2e::Site>();
    site_->storeParams({{"VyrDispatcher", "AutoPark", "bool", "0"}});
    site_->start();
    ready_ = site_->waitReady();
    if (ready_) stream_ = std::make_unique<e2e::StatusStream>(*site_);
  }
  static void TearDownTestSuite() {
    stream_.reset();
    if (site_) {
      EXPECT_TRUE(site_->stop()) << site_->output();
    }
    site_.reset();
  }

  void SetUp() override {
    ASSERT_TRUE(ready_) << site_->output();
    ASSERT_TRUE(site_->running()) << site_->output();
    ASSERT_TRUE(e2e::waitFor([] { return stream_->opened(); }, 30s));
    firstFrame_ = stream_->frames().size();
  }
  // No two robots came closer than a robot's width during any case.
  void TearDown() override {
    if (!stream_) return;
    const Approach closest = closestApproach(framesOfThisCase());
    EXPECT_GE(closest.distance, kRobotWidth) << closest.first << " and " << closest.second;
  }

  std::vector<e2e::StatusFrame> framesOfThisCase() const {
    std::vector<e2e::StatusFrame> all = stream_->frames();
    return std::vector<e2e::StatusFrame>(all.begin() + static_cast<std::ptrdiff_t>(firstFrame_), all.end());
  }

  static e2e::Site& site() { return *site_; }

  // Posts an order and expects the order interface to take it.
  static void post(const json& order) {
    const json reply = e2e::postOrder(site(), order);
    ASSERT_TRUE(reply.is_object()) << order.dump();
    EXPECT_EQ(reply.value("code", -1), 0) << reply.dump();
  }

  // Waits for FINISHED in /orderDetails, then in the "Order" table with its
  // robot and every block finished.
  static void expectFinished(const std::string& id, const std::string& vehicle) {
    std::string seen;
    ASSERT_TRUE(e2e::waitForState(site(), id, "FINISHED", 240s, &seen))
        << id << " is " << seen << "\n"
        << e2e::orderDetails(site(), id).dump();
    EXPECT_TRUE(e2e::waitFor([&] { return e2e::orderRow(site(), id)["state"] == "FINISHED"; }, 30s))
        << id << " stored as " << e2e::orderRow(site(), id)["state"];
    const auto row = e2e::orderRow(site(), id);
    EXPECT_EQ(row.count("vehicle") ? row.at("vehicle") : "", vehicle) << id;
    EXPECT_NE(row.count("update_time") ? row.at("update_time") : "0", "0") << id;
    const auto blocks = e2e::blockRows(site(), id);
    EXPECT_FALSE(blocks.empty()) << id;
    for (const auto& block : blocks) {
      EXPECT_EQ(block.at("state"), "FINISHED") << id << " block " << block.at("id");
      EXPECT_NE(block.at("update_time"), "0") << id << " block " << block.at("id");
    }
  }

  // The robot showed the order as its current one and moved while it did.
  void expectCarried(const std::string& uuid, const std::string& orderId, double atLeast = 1.0) const {
    const auto samples = carrying(framesOfThisCase(), uuid, orderId);
    ASSERT_FALSE(samples.empty()) << uuid << " never showed " << orderId << " as its current order";
    EXPECT_GE(e2e::travelled(samples), atLeast) << uuid << " carrying " << orderId;
  }

  // Where the WebSocket push last showed a robot.
  static e2e::RobotSample lastSample(const std::string& uuid) {
    const auto samples = e2e::track(stream_->frames(), uuid);
    return samples.empty() ? e2e::RobotSample{} : samples.back();
  }

  static std::unique_ptr<e2e::Site> site_;
  static std::unique_ptr<e2e::StatusStream> stream_;
  static bool ready_;
  size_t firstFrame_ = 0;
};

std::unique_ptr<e2e::Site> OrdersE2eTest::site_;
std::unique_ptr<e2e::StatusStream> OrdersE2eTest::stream_;
bool OrdersE2eTest::ready_ = false;

// A load, an unload in the packing mutex region (the robot then leaves the
// region for a bin of rack row A) and a simple order, each on its own robot and
// all under way at once; then a move to LM3 on the free south lane.
TEST_F(OrdersE2eTest, LoadUnloadSimpleAndMoveOrdersFinish) {
  struct Case {
    std::string id;
    std::string vehicle;
    std::vector<std::string> stops;
    double x, y;  // the last stop
  };
  const std::vector<Case> cases{
      {"load-a01", "AMR-02", {"A-01:Load"}, 10, 18},
      {"unload-ws02", "AMR-03", {"WS-02:Unload", "AP14"}, 22, 18},
  };
  for (const Case& c : cases) post(robotOrder(c.id, c.vehicle, c.stops));
  post({{"id", "simple-a02-ws01"}, {"vehicle", "AMR-04"}, {"fromLoc", "A-02"}, {"toLoc", "WS-01"}});

  for (const Case& c : cases) expectFinished(c.id, c.vehicle);
  std::string seen;
  ASSERT_TRUE(e2e::waitForState(site(), "simple-a02-ws01", "FINISHED", 240s, &seen)) << seen;
  const json details = e2e::orderDetails(site(), "simple-a02-ws01");
  EXPECT_EQ(details.value("loadState", ""), "FINISHED") << details.dump();
  EXPECT_EQ(details.value("unloadState", ""), "FINISHED") << details.dump();
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::simpleOrderRow(site(), "simple-a02-ws01")["state"] == "FINISHED"; }, 30s))
      << e2e::simpleOrderRow(site(), "simple-a02-ws01")["state"];
  const auto simple = e2e::simpleOrderRow(site(), "simple-a02-ws01");
  EXPECT_EQ(simple.count("robot_name") ? simple.at("robot_name") : "", "AMR-04");
  expectFinished("simple-a02-ws01_load", "AMR-04");
  expectFinished("simple-a02-ws01_unload", "AMR-04");

  post(robotOrder("move-lm3", "AMR-01", {"LM3"}));
  expectFinished("move-lm3", "AMR-01");

  // Each robot showed its order as its current one, moved, and, while the
  // order was still its current one, reached the point of its last block.
  std::vector<Case> all = cases;
  all.push_back({"simple-a02-ws01_load", "AMR-04", {}, 16, 18});
  all.push_back({"simple-a02-ws01_unload", "AMR-04", {}, 16, 7});
  all.push_back({"move-lm3", "AMR-01", {}, 16, 12});
  for (const Case& c : all) {
    expectCarried(c.vehicle, c.id);
    const auto samples = carrying(framesOfThisCase(), c.vehicle, c.id);
    if (samples.empty()) continue;
    EXPECT_LT(std::hypot(samples.back().x - c.x, samples.back().y - c.y), 0.5)
        << c.vehicle << " at " << samples.back().x << "," << samples.back().y << " after " << c.id;
  }
}

// A battery below the robot's charge need: the dispatcher sends the idle
// robot to a charger with an order of its own, which finishes there.
TEST_F(OrdersE2eTest, LowBatteryGetsTheDispatchersChargeOrder) {
  const json reply = e2e::updateSimRobotState(site(), {{"vehicle_id", "AMR-01"}, {"battery_percentage", 0.2}});
  ASSERT_EQ(reply.value("status", ""), "ok") << reply.dump();

  // The robot's current order turns into one whose last block charges (a
  // park order of the dispatcher may come first).
  std::string chargeOrder, charger;
  ASSERT_TRUE(e2e::waitFor([&] {
    const std::string id = lastSample("AMR-01").orderId;
    if (id.empty()) return false;
    const json details = e2e::orderDetails(site(), id);
    if (!details.contains("blocks") || !details["blocks"].is_array() || details["blocks"].empty()) return false;
    if (details["blocks"].back().value("operation", "") != "Charge") return false;
    chargeOrder = id;
    charger = details["blocks"].back().value("location", "");
    return true;
  }, 180s)) << "AMR-01 got no charge order";
  EXPECT_TRUE(charger == "CP19" || charger == "CP20") << charger;

  expectFinished(chargeOrder, "AMR-01");
  expectCarried("AMR-01", chargeOrder);
  const auto samples = carrying(framesOfThisCase(), "AMR-01", chargeOrder);
  ASSERT_FALSE(samples.empty());
  const double cy = charger == "CP19" ? 16 : 8;
  EXPECT_LT(std::hypot(samples.back().x - 1, samples.back().y - cy), 0.5)
      << samples.back().x << "," << samples.back().y;

  const json back = e2e::updateSimRobotState(site(), {{"vehicle_id", "AMR-01"}, {"battery_percentage", 0.99}});
  EXPECT_EQ(back.value("status", ""), "ok") << back.dump();
}

// Two orders posted together whose routes merge at LM42: one robot drives
// along the north lane from bin A-01 to bin A-04 while the other comes
// from packing station WS-01 round the west end of the loop to bin A-02.
TEST_F(OrdersE2eTest, CrossingRoutesKeepTheRobotsApart) {
  post(robotOrder("cross-along", "AMR-02", {"AP15"}));
  post(robotOrder("cross-over", "AMR-04", {"AP13"}));
  expectFinished("cross-along", "AMR-02");
  expectFinished("cross-over", "AMR-04");
  expectCarried("AMR-02", "cross-along", 15);
  expectCarried("AMR-04", "cross-over", 10);
  // The distance itself is checked over every frame by TearDown.
}

// Door and lift states as /robotsStatus reports them, sampled with the
// robot's position until stopped.
class DeviceWatch {
 public:
  struct Sample {
    bool doorOpen = false;
    double x = 0, y = 0;
    std::string map;
  };
  DeviceWatch(const e2e::Site& site, std::string door, std::string robot)
      : site_(site), door_(std::move(door)), robot_(std::move(robot)), thread_([this] { loop(); }) {}
  ~DeviceWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Sample> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  void loop() {
    while (!stop_) {
      const json status = e2e::robotsStatus(site_, "doors");
      const json robot = e2e::robotEntry(status, robot_);
      if (status.is_object() && status.contains("doors") && status["doors"].is_array() && robot.is_object()) {
        Sample s;
        for (const json& door : status["doors"]) {
          if (door.value("name", "") == door_) s.doorOpen = door.value("door_status", false);
        }
        s.x = robot["qlm_report"].value("x", 0.0);
        s.y = robot["qlm_report"].value("y", 0.0);
        s.map = robot["basic_info"].value("current_map", "");
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back(s);
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  const e2e::Site& site_;
  std::string door_;
  std::string robot_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::thread thread_;
};

// A Floor1 robot to a bin of Floor2: its route passes the fire door, which
// reports open before the robot enters the door's path LM7-LM8 and closed
// again once the robot is through, and then rides the lift, after which
// the robot is on the map "floor2".
TEST_F(OrdersE2eTest, DoorAndLiftCarryAFloor1RobotToFloor2) {
  ASSERT_EQ(lastSample("AMR-03").map, "floor1");
  DeviceWatch watch(site(), "Door-1", "AMR-03");
  post(robotOrder("lift-b01", "AMR-03", {"B-01"}));
  expectFinished("lift-b01", "AMR-03");
  expectCarried("AMR-03", "lift-b01", 10);
  ASSERT_TRUE(e2e::waitFor([&] {
    const auto s = watch.samples();
    return !s.empty() && !s.back().doorOpen;
  }, 60s)) << "Door-1 stays open";

  const auto samples = watch.samples();
  // On the door's path: on the Floor1 aisle between LM7 (x 40) and LM8 (x 48).
  auto onDoorPath = [](const DeviceWatch::Sample& s) {
    return s.map == "floor1" && std::abs(s.y - 12) < 0.5 && s.x > 40.5 && s.x < 47.5;
  };
  size_t enter = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    if (onDoorPath(samples[i])) {
      enter = i;
      break;
    }
  }
  ASSERT_LT(enter, samples.size()) << "no sample of AMR-03 on LM7-LM8";
  for (size_t i = enter; i < samples.size() && onDoorPath(samples[i]); ++i) {
    EXPECT_TRUE(samples[i].doorOpen) << "AMR-03 at x " << samples[i].x << " with Door-1 closed";
  }
  bool closedAfter = false;
  for (size_t i = enter; i < samples.size(); ++i) {
    if ((samples[i].map == "floor2" || samples[i].x >= 47.5) && !samples[i].doorOpen) closedAfter = true;
  }
  EXPECT_TRUE(closedAfter) << "Door-1 never reported closed after AMR-03 passed";

  const auto carried = carrying(framesOfThisCase(), "AMR-03", "lift-b01");
  ASSERT_FALSE(carried.empty());
  EXPECT_EQ(carried.front().map, "floor1");
  EXPECT_EQ(carried.back().map, "floor2");
  EXPECT_LT(std::hypot(carried.back().x - 40, carried.back().y - 18), 0.5)
      << carried.back().x << "," << carried.back().y;
}

}  // namespace

namespace {

// With the dispatcher parking idle robots on its own (its default), a robot
// that finished early on the aisle heads back east to park while others
// still want to go west on the single-lane aisle: they take turns on it
// instead of meeting head-on, and every order finishes.
TEST(OrdersWithAutoParkE2eTest, ParkingRobotMeetsWestboundRobotsOnTheAisle) {
  e2e::Site site;
  site.start();
  ASSERT_TRUE(site.waitReady()) << site.output();
  e2e::StatusStream stream(site);
  ASSERT_TRUE(e2e::waitFor([&] { return stream.opened(); }, 30s));
  for (const json& order : {robotOrder("move-lm3", "AMR-01", {"LM3"}), robotOrder("load-a01", "AMR-02", {"A-01:Load"}),
                            json{{"id", "simple-a02-ws01"}, {"vehicle", "AMR-04"}, {"fromLoc", "A-02"}, {"toLoc", "WS-01"}}}) {
    EXPECT_EQ(e2e::postOrder(site, order).value("code", -1), 0) << order.dump();
  }
  for (const char* id : {"move-lm3", "load-a01", "simple-a02-ws01"}) {
    std::string seen;
    EXPECT_TRUE(e2e::waitForState(site, id, "FINISHED", 240s, &seen)) << id << " is " << seen;
  }

  // AMR-01 left LM3 with the dispatcher's park order, which finished on a
  // park point.
  std::string parkOrder;
  for (const e2e::RobotSample& s : e2e::track(stream.frames(), "AMR-01")) {
    if (!s.orderId.empty() && s.orderId != "move-lm3") parkOrder = s.orderId;
  }
  ASSERT_FALSE(parkOrder.empty()) << "AMR-01 got no order after move-lm3";
  std::string seen;
  EXPECT_TRUE(e2e::waitForState(site, parkOrder, "FINISHED", 240s, &seen)) << parkOrder << " is " << seen;
  const auto samples = carrying(stream.frames(), "AMR-01", parkOrder);
  ASSERT_FALSE(samples.empty());
  const e2e::RobotSample& parked = samples.back();
  bool onParkPoint = false;
  for (const auto& p : {std::make_pair(34.0, 2.0), {37.0, 2.0}, {40.0, 2.0}, {42.5, 3.0}}) {
    onParkPoint = onParkPoint || std::hypot(parked.x - p.first, parked.y - p.second) < 0.5;
  }
  EXPECT_TRUE(onParkPoint) << "AMR-01 at " << parked.x << "," << parked.y;

  const Approach closest = closestApproach(stream.frames());
  EXPECT_GE(closest.distance, kRobotWidth) << closest.first << " and " << closest.second;
  EXPECT_TRUE(site.stop()) << site.output();
}

}  // namespace
