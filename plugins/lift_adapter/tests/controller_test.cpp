// The lift adapter's lift controllers: a fake controller on 127.0.0.1 and
// a scripted peer answer the adapter's requests. Covers the frames of the
// three requests, the status published from a reply, the reply read by
// the call that caused it, and the links closed after a reply that is too
// long.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jbo.h"
#include "lift_adapter_fixture.h"
#include "lift_controller/lift_frame.h"
#include "support/fake_lift_controller.h"
#include "support/raw_peer.h"

namespace {

using namespace lift_test;
using device_test::FakeLiftController;
using device_test::RawPeer;
using device_test::SceneBuilder;
using Bytes = RawPeer::Bytes;

constexpr const char* kStatus = R"({"currentFloor":"2","doorStatus":"OPEN","liftID":"L1"})";

Bytes frame(uint16_t instruction, const std::string& body) { return qlm::liftctl::buildFrame(instruction, body); }

class ControllerTest : public LiftAdapterFixture {
 protected:
  void startController() {
    start(SceneBuilder().lift("L1", liftProperties("127.0.0.1", controller_.port(), "tcp")));
    ASSERT_TRUE(arrives("L1", [](const LiftEntry& e) { return e.connection_status() == 1; }));
  }
  // The requests received that are not status queries.
  std::vector<Bytes> calls() const {
    std::vector<Bytes> out;
    for (const auto& r : controller_.requests()) {
      if (qlm::liftctl::parseHead(r.data()).instruction != qlm::liftctl::kStatusQuery) out.push_back(r);
    }
    return out;
  }

  FakeLiftController controller_{kStatus};
};

TEST_F(ControllerTest, StatusRepliesArePublished) {
  startController();
  LiftEntry got;
  ASSERT_TRUE(arrives("L1", [&](const LiftEntry& e) {
    got = e;
    return e.connection_status() == 1;
  }));
  EXPECT_EQ(got.lift_current_area(), "2");
  EXPECT_EQ(got.doorstatus(), "OPEN");
  EXPECT_TRUE(got.available());
  EXPECT_EQ(controller_.requests().front(), frame(2000, R"({"liftID":"L1"})"));
}

TEST_F(ControllerTest, CallsSendTheirRequests) {
  startController();
  caller_.callLift("L1", "3", 1);
  caller_.callLift("L1", "", 2);
  caller_.callLift("L1", "", 7);  // no such request: nothing is sent
  caller_.callLift("L1", "", 3);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return calls().size() >= 2; }));
  const std::vector<Bytes> expected = {frame(1000, R"({"destFloor":"3","liftID":"L1"})"),
                                       frame(1001, R"({"liftID":"L1"})")};
  EXPECT_EQ(calls(), expected);
  const Bytes first = calls().front();
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0x5A, 0x00, 0x03, 0xE8}));
  // Every published entry is a status or the lift unconnected, never an
  // acknowledgement taken for a status.
  ASSERT_TRUE(qlm_test::waitUntil([&] { return entries("L1").size() >= 6; }));
  for (const auto& e : entries("L1")) {
    if (e.connection_status() == 1) {
      EXPECT_EQ(e.lift_current_area(), "2");
    }
  }
}

// The dispatcher's call form: a scene area goes out as the floor of the
// lift's areaFloorTable, "CLOSEDOOR" as the close-door request; the status
// names the area of the floor reported and the lift ready while its door
// stands open.
TEST_F(ControllerTest, DispatcherCallsGoByAreaAndStatusNamesTheArea) {
  start(SceneBuilder().lift("L1", liftProperties("127.0.0.1", controller_.port(), "tcp", kAreaFloors)));
  EXPECT_TRUE(arrives("L1", [](const LiftEntry& e) {
    return e.connection_status() == 1 && e.lift_current_area() == "Floor2" && e.lift_state() == 2;
  }));
  controller_.setStatus(R"({"currentFloor":"9","doorStatus":"CLOSE","liftID":"L1"})");
  EXPECT_TRUE(arrives("L1", [](const LiftEntry& e) {
    return e.connection_status() == 1 && e.lift_current_area() == "9" && e.lift_state() == 0;
  }));

  caller_.callArea("L1", "Floor3");
  caller_.callArea("L1", "Cellar");
  caller_.callArea("L2", "Floor3");
  caller_.callArea("L1", "CLOSEDOOR");
  ASSERT_TRUE(qlm_test::waitUntil([&] { return calls().size() >= 2; }));
  const std::vector<Bytes> expected = {frame(1000, R"({"destFloor":"3","liftID":"L1"})"),
                                       frame(1001, R"({"liftID":"L1"})")};
  EXPECT_EQ(calls(), expected);
  EXPECT_TRUE(logged("CallLift refused: lift L1, area Cellar: its areaFloorTable has no floor for the area"));
  EXPECT_TRUE(logged("CallLift refused: lift L2, area Floor3: no lift of that name is driven by this plug-in"));
  // Log lines name the operation that writes them.
  EXPECT_EQ(functionOf("send ok"), "JBO::senddata");
  EXPECT_EQ(functionOf("jsonvalue[\"doorStatus\"] = OPEN"), "JBO::recvdata");
}

TEST_F(ControllerTest, ReplyOverTheLimitClosesTheLink) {
  startController();
  controller_.oversizeNext(JBO::kMaxBody + 1);
  ASSERT_TRUE(qlm_test::waitUntil([&] { return controller_.connections() >= 2; }));
  controller_.setStatus(R"({"currentFloor":"4","doorStatus":"CLOSE","liftID":"L1"})");
  EXPECT_TRUE(arrives("L1", [](const LiftEntry& e) { return e.lift_current_area() == "4"; }));
  for (const auto& e : entries("L1")) EXPECT_NE(e.lift_current_area(), "9");
}

// The driver alone against a scripted controller: a call reads its own
// acknowledgement, so the status query after it gets its own answer.
TEST(ControllerLink, EachRequestReadsItsOwnReply) {
  qlm_test::LogCapture log;
  RawPeer peer(RawPeer::Framing::LiftController);
  peer.serve({{true, {frame(1000, FakeLiftController::kAcknowledgement)}, false},
              {true, {frame(2000, kStatus)}, false},
              {true, {frame(2000, R"({"msg":"busy"})")}, false},
              {true, {frame(2000, "")}, false},
              {true, {frame(2000, R"({"currentFloor":2,"doorStatus":"OPEN","liftID":"L1"})")}, false}});
  std::vector<JBO::Status> published;
  JBO jbo("L1", peer.port(), "127.0.0.1", [&](const JBO::Status& s) { published.push_back(s); }, shortTiming());
  ASSERT_TRUE(jbo.connect());

  EXPECT_TRUE(jbo.exchange("3", JBO::kGoToFloor));
  EXPECT_TRUE(published.empty());
  EXPECT_TRUE(jbo.exchange("", JBO::kStatusQuery));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].lifts(0).lift_current_area(), "2");
  // A message, an empty body and a floor that is no text publish nothing
  // and keep the link.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(jbo.exchange("", JBO::kStatusQuery));
  EXPECT_EQ(published.size(), 1u);
  EXPECT_TRUE(jbo.connected());

  // The controller goes away: the failed exchange leaves the link closed,
  // so the worker connects it again.
  peer.stop();
  jbo.exchange("", JBO::kStatusQuery);
  EXPECT_FALSE(jbo.connected());
}

TEST(ControllerLink, BodiesOverTheLimitAreNotSent) {
  RawPeer peer(RawPeer::Framing::LiftController);
  peer.serve({});
  JBO jbo(std::string(90, 'L'), peer.port(), "127.0.0.1", [](const JBO::Status&) {}, shortTiming());
  ASSERT_TRUE(jbo.connect());
  std::lock_guard<std::mutex> lock(jbo.mutex);
  EXPECT_EQ(jbo.senddata(jbo.name, "", JBO::kStatusQuery), -1);
  EXPECT_EQ(jbo.senddata(jbo.name, "", 0), -1);
  EXPECT_TRUE(peer.requests().empty());
}

}  // namespace
