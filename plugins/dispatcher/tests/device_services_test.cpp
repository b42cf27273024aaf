// The door and lift services of the dispatcher: each is forwarded to the
// plug-in that serves the device, a name the scene does not have forwards
// nothing, a missing target is warned about once, and the services may be
// called from another thread while the scene is reloaded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/service_registry.h"
#include "support/device_site.h"

namespace dispatcher_test {
namespace {

using Calls = std::vector<std::string>;
using qlm::core::ServiceRegistry;

class DeviceServicesTest : public DeviceSiteTest {
 protected:
  // Calls a dispatcher service as the order interface does, through the
  // framework.
  template <typename... Args>
  void call(const std::string& service, const Args&... args) {
    h.capture.callService<void>("VyrDispatcher", service, std::string(args)...);
  }
  size_t warnings(const std::string& part) {
    size_t n = 0;
    for (const auto& m : h.log.messages(boost::log::trivial::warning)) n += m.find(part) != std::string::npos;
    return n;
  }
};

TEST_F(DeviceServicesTest, EachServiceIsForwardedToThePluginServingTheDevice) {
  struct Case {
    std::function<void()> call;
    Calls calls;
  };
  const Case cases[] = {
      {[&] { call("openDoor", "D1"); }, {"VyrProxy:CallDoor(D1,1)"}},
      {[&] { call("openDoor", "D2"); }, {"VyrSimDoor:CallDoor(D2,1)"}},
      {[&] { call("closeDoor", "D1"); }, {"VyrProxy:CallDoor(D1,0)"}},
      {[&] { call("closeDoor", "D2"); }, {"VyrSimDoor:CallDoor(D2,0)"}},
      {[&] { call("controlLift", "L1", "B"); }, {"VyrProxy:CallLift(L1,B)"}},
      {[&] { call("controlLift", "L2", "CLOSEDOOR"); }, {"VyrSimLift:CallLift(L2,CLOSEDOOR)"}},
      {[&] { call("forbiddenDoor", "D1"); }, {"VyrProxy:forbiddenDoor(D1)"}},
      {[&] { call("recoveryDoor", "D2"); }, {"VyrSimDoor:recoveryDoor(D2)"}},
      {[&] { call("forbiddenLift", "L2"); }, {"VyrSimLift:forbiddenLift(L2)"}},
      {[&] { call("recoveryLift", "L1"); }, {"VyrProxy:recoveryLift(L1)"}},
      // Names the scene does not have as such a device.
      {[&] { call("openDoor", "L1"); }, {}},
      {[&] { call("closeDoor", ""); }, {}},
      {[&] { call("controlLift", "D1", "A"); }, {}},
      {[&] { call("forbiddenLift", "Nowhere"); }, {}},
      {[&] { call("recoveryDoor", "d1"); }, {}},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(i);
    cases[i].call();
    EXPECT_EQ(takeCalls(), cases[i].calls);
  }
  EXPECT_EQ(warnings("calls are dropped"), 0u);
}

// DoorProvider and LiftProvider name the plug-ins that serve the doors and
// lifts the scene does not simulate; simulated ones stay with the
// simulated plug-ins.
TEST_F(DeviceServicesTest, ConfiguredProvidersServeTheRealDoorsAndLifts) {
  CallRecorder doorAdapter{"VyrDoorAdapter"};
  CallRecorder liftAdapter{"VyrLiftAdapter"};
  for (CallRecorder* r : {&doorAdapter, &liftAdapter}) core_test::setUpPlugin(*r, r->originalName(), h.lua.get());
  ASSERT_TRUE(h.setParam<std::string>("DoorProvider", "VyrDoorAdapter"));
  ASSERT_TRUE(h.setParam<std::string>("LiftProvider", "VyrLiftAdapter"));
  call("openDoor", "D1");
  call("openDoor", "D2");
  call("controlLift", "L1", "B");
  call("controlLift", "L2", "A");
  EXPECT_EQ(doorAdapter.calls(), (Calls{"CallDoor(D1,1)"}));
  EXPECT_EQ(liftAdapter.calls(), (Calls{"CallLift(L1,B)"}));
  EXPECT_EQ(takeCalls(), (Calls{"VyrSimDoor:CallDoor(D2,1)", "VyrSimLift:CallLift(L2,A)"}));

  // An empty parameter means the device proxy.
  ASSERT_TRUE(h.setParam<std::string>("DoorProvider", ""));
  call("closeDoor", "D1");
  EXPECT_EQ(takeCalls(), (Calls{"VyrProxy:CallDoor(D1,0)"}));
}

TEST_F(DeviceServicesTest, MissingTargetIsWarnedOncePerPluginAndService) {
  // VyrSimLift is not loaded; VyrProxy is a plug-in without these services.
  ServiceRegistry::instance().withdraw(&h.simLift);
  ServiceRegistry::instance().publish("VyrProxy", &h.capture);
  for (int round = 0; round < 2; ++round) {
    call("forbiddenLift", "L2");
    call("forbiddenLift", "L1");
    call("recoveryLift", "L1");
  }
  ServiceRegistry::instance().publish("VyrSimLift", &h.simLift);
  ServiceRegistry::instance().publish("VyrProxy", &h.proxy);

  EXPECT_EQ(warnings("VyrSimLift|plugin is not loaded|calls are dropped"), 1u);
  EXPECT_EQ(warnings("forbiddenLift|VyrProxy|plugin does not have this service|calls are dropped"), 1u);
  EXPECT_EQ(warnings("recoveryLift|VyrProxy|plugin does not have this service|calls are dropped"), 1u);
  EXPECT_TRUE(h.log.containing("plugin is invalid(call from C++)").empty()) << "no error line on every call";
  EXPECT_TRUE(h.log.containing("does not have this service(call from C++)").empty());

  // Back again: forwarded.
  call("forbiddenLift", "L2");
  EXPECT_EQ(takeCalls(), (Calls{"VyrSimLift:forbiddenLift(L2)"}));
}

TEST_F(DeviceServicesTest, ServicesCalledFromAnotherThreadDuringSceneReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread caller([&] {
    while (!stop.load()) {
      call("openDoor", "D2");
      call("controlLift", "L2", "B");
      call("forbiddenDoor", "D1");
      rounds.fetch_add(1);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (rounds.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

  std::string error;
  for (int reload = 0; reload < 8; ++reload) {
    ASSERT_TRUE(h.setScene(deviceSiteArchive(reload % 2 == 1), error)) << error;
    h.pass();
  }
  const int before = rounds.load();
  while (rounds.load() < before + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  caller.join();

  EXPECT_GT(rounds.load(), before) << "the caller went on after the reloads";
  EXPECT_EQ(h.dispatcher().m_doors.count("D2"), 1u);
  for (const auto& c : h.simDoor.calls()) ASSERT_EQ(c, "CallDoor(D2,1)");
  for (const auto& c : h.simLift.calls()) ASSERT_EQ(c, "CallLift(L2,B)");
  for (const auto& c : h.proxy.calls()) ASSERT_EQ(c, "forbiddenDoor(D1)");
}

}  // namespace
}  // namespace dispatcher_test
