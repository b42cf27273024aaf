// The real robot record's life cycle against a fake robot: the status of a
// new record, the teardown and its lines, and dropping the request-port
// connections while the push connection stays.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "real_robot.h"
#include "support/fake_robot.h"
#include "support/log_capture.h"
#include "support/link_test_support.h"
#include "support/wait_until.h"

using qlm_test::FakeRobot;
using qlm_test::LogCapture;
using qlm_test::recordLines;
using qlm_test::robotCommand;
using vyr::real_robot;
using namespace std::chrono_literals;

namespace {
// The clearConnections test walks this list to build its expected log lines, so the order counts
// as well as the ports. The push port is left out because that call must not touch it.
const std::vector<uint16_t> kRequestPorts = {19204, 19205, 19206, 19207, 19210};
}  // namespace

TEST(RealRobot, NewRecordShowsTheRobotDisconnectedWithItsAddressOnly) {
  // Has to exist before the record, because the line checked at the end comes from the
  // constructor.
  LogCapture log;
  // Nothing listens on this address.
  real_robot robot("AMB-01", "127.0.0.254", 100, qlm_test::shortLinkTimings());

  const auto status = robot.getRobotStatus();
  EXPECT_EQ(status.uuid(), "AMB-01");
  EXPECT_EQ(status.connection_status(), 0u);
  // The ASSERT stops the test here on an empty list, where params(0) below would be out of range.
  ASSERT_EQ(status.params_size(), 1);
  EXPECT_EQ(status.params(0).key(), "ip");
  EXPECT_EQ(status.params(0).string_value(), "127.0.0.254");
  EXPECT_EQ(robot.getNetworkDelay(), 0);
  EXPECT_EQ(robot.getErrorMsg(), "");
  EXPECT_EQ(robot.getIP(), "127.0.0.254");
  EXPECT_FALSE(robot.retired());
  EXPECT_EQ(recordLines(log, "vyr::real_robot::real_robot"),
            std::vector<std::string>{"Initialized real robot AMB-01 with ip: 127.0.0.254"});
}

TEST(RealRobot, DestructionStopsTheThreadClosesEveryConnectionAndSaysSoInOrder) {
  FakeRobot fake;
  const std::string ip = fake.ip();
  auto robot = std::make_unique<real_robot>("AMB-01", ip, 100, qlm_test::shortLinkTimings());
  nlohmann::json answer;
  // Opens only two of the request ports; the destructor is still expected to log a line for each
  // port.
  for (uint16_t port : {19204, 19210}) ASSERT_TRUE(robot->sendRobotCMD(robotCommand(port, 1000, ""), answer));
  // Proves there is a connection to lose, so the wait for zero at the end cannot pass on a record
  // that never connected.
  ASSERT_EQ(fake.openConnections(19204), 1);

  robot->requestStop();
  EXPECT_TRUE(robot->retired());
  LogCapture log;
  robot.reset();

  const std::string args = "[AMB-01|" + ip + "]";
  // The order is part of the check: the thread stops before any connection is cleared, then the
  // request ports go, then 19301. The closing line has its own form, without the bracketed
  // arguments.
  EXPECT_EQ(recordLines(log, "vyr::real_robot::~real_robot"),
            (std::vector<std::string>{
                "[background thread stopped]" + args, "[clear 19204 connection]" + args,
                "[clear 19205 connection]" + args, "[clear 19206 connection]" + args,
                "[clear 19207 connection]" + args, "[clear 19210 connection]" + args,
                "[clear 19301 connection]" + args, "[reset all tcp connections]" + args,
                "[Text][real_robot AMB-01 with ip " + ip + " has destructed]"}))
      << log.text();
  // The fake robot may notice the close a little after the destructor returns, hence the wait. A
  // sum of zero means both ports are closed.
  EXPECT_TRUE(qlm_test::waitUntil([&] { return fake.openConnections(19204) + fake.openConnections(19210) == 0; }));
}

TEST(RealRobot, ClearConnectionsDropsTheRequestPortsAndLeavesThePushConnection) {
  FakeRobot fake;
  const std::string ip = fake.ip();
  real_robot robot("AMB-01", ip, 100, qlm_test::shortLinkTimings());
  nlohmann::json answer;
  ASSERT_TRUE(robot.sendRobotCMD(robotCommand(19204, 1000, ""), answer));
  // The status thread's push connection, as the stream would hold it.
  auto push = boost::make_shared<vyr::network::asyn_client>();
  push->connect(ip.c_str(), FakeRobot::kPushPort, 2s);
  vyr::RealRobotTestAccess::pushClient(robot) = push;
  ASSERT_TRUE(qlm_test::waitUntil([&] { return fake.openConnections(FakeRobot::kPushPort) == 1; }));

  LogCapture log;
  robot.clearConnections();

  const std::string args = "[AMB-01|" + ip + "]";
  // Seven lines in all: start, five ports and end, although only 19204 was opened.
  std::vector<std::string> expected{"[clear all TCP connections start]" + args};
  for (uint16_t port : kRequestPorts) expected.push_back("[clear " + std::to_string(port) + " connection]" + args);
  expected.push_back("[clear all tcp connections end]" + args);
  EXPECT_EQ(recordLines(log, "vyr::real_robot::clearConnections"), expected) << log.text();
  EXPECT_TRUE(qlm_test::waitUntil([&] { return fake.openConnections(19204) == 0; }));
  // Comparing pointers catches a push client that was dropped and replaced; the next two checks
  // look at the same connection from the client's and the robot's side.
  EXPECT_EQ(vyr::RealRobotTestAccess::pushClient(robot), push);
  EXPECT_TRUE(push->socket().is_open());
  EXPECT_EQ(fake.openConnections(FakeRobot::kPushPort), 1);

  // The next request on the port connects anew.
  ASSERT_TRUE(robot.sendRobotCMD(robotCommand(19204, 1000, ""), answer));
  // This count includes closed connections, unlike openConnections: one from the first request and
  // one made after the clearing.
  EXPECT_EQ(fake.connections(19204), 2);
}
