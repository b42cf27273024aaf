// The order-interface plug-in's shell: the library loaded by the framework's
// loader, what construction and set-up leave behind (product version,
// profiles folder, parameters in robot.param, subscriptions), its threads
// ending with the object, and the test support's feeder and fakes.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <dlfcn.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "chasis/info.h"
#include "core/loader.h"
#include "core/nplugin_interface_provider.h"
#include "plugin_threads.h"
#include "support/fake_plugin.h"
#include "support/frame_client.h"
#include "support/order_adapter_fixture.h"
#include "support/process_loader.h"
#include "utils/filesystem.h"
#include "vyr/device_status.pb.h"

namespace {

namespace pb = qlm::protocol::vyr;
using order_test::FakePlugin;

// Registration and the provider lookup below both use this one string. If the two differed,
// getProviders() would be asked for a type that was never registered.
const std::string kType = qlm::NPluginInterfaceProvider::QLM_PROVIDER_TYPE;

// A listener on 0.0.0.0:port, as another program holding the port would be.
class TakenPort {
 public:
  // Nothing is thrown when a step fails. The && chain stops at the first failure, so bind() never
  // runs on a bad descriptor, and the result is kept in listening_, which a test has to check
  // before relying on the port being held.
  explicit TakenPort(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, 1) == 0;
  }
  // The port is held exactly as long as the object lives, so it must stay in scope until the code
  // under test has tried to listen.
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

TEST(OrderAdapterLibraryTest, LoaderFindsTheProviderWhichMakesOneObject) {
  order_test::UserData userData;  // the object makes its folders there
  ASSERT_TRUE(userData.ready()) << userData.error();
  qlm::core::QLM& loader = qlm_test::processLoader();
  // The order matters: the interface type and version are registered first, then the folder is
  // added, and only then is the library loaded by name.
  loader.registerType(kType, qlm::NPluginInterfaceProvider::QLM_INTERFACE_MAJOR_VERSION,
                      qlm::NPluginInterfaceProvider::QLM_INTERFACE_MINOR_VERSION);
  // The trailing slash is needed because the dlopen() path further down is built by appending the
  // file name directly.
  const std::string folder = std::string(QLM_TEST_BIN_DIR) + "/plugins/";
  loader.addLoaderPath(folder);
  // The library holds its own tcp_adapter, which opens these ports (the test
  // program's own adapter takes others); its status port is taken.
  const std::string ports = order_test::freeTcpPorts();
  // Set before load() and create(), so the library's adapter sees these ports whichever of the two
  // steps reads the variable.
  setenv(vyr::kTcpPortsVariable, ports.c_str(), 1);
  vyr::TcpPorts libraryPorts;
  std::string error;
  // The same text is parsed here to learn which number serves which purpose: robotStatus gets
  // blocked, robotConfig is left free.
  ASSERT_TRUE(vyr::parseTcpPorts(ports, libraryPorts, error)) << error;
  TakenPort taken(libraryPorts.robotStatus);
  ASSERT_TRUE(taken.listening());
  // Capturing starts before the load, because the listen failures checked below may be logged at
  // any point from here on.
  qlm_test::LogCapture log;

  ASSERT_TRUE(loader.load("VyrOrderAdapter"));
  const auto* providers = loader.getProviders(kType);
  ASSERT_NE(providers, nullptr);
  ASSERT_EQ(providers->size(), 1u);
  auto* provider = dynamic_cast<qlm::NPluginInterfaceProvider*>(providers->front());
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->getName(), "VyrOrderAdapter");
  EXPECT_EQ(provider->getCompleteVersion(), "1.0.0");
  EXPECT_EQ(provider->getSelfMajorVersion(), 3u);
  EXPECT_EQ(provider->getSelfMinorVersion(), 3u);
  qlm::NPluginInterface* plugin = provider->create();
  ASSERT_NE(plugin, nullptr);
  // A second create() must hand back the same pointer: the provider keeps one object and does not
  // build another for each call.
  EXPECT_EQ(provider->create(), plugin);
  // From here on the variable names fresh ports, so a later reader in this process does not get
  // the ones the library was given. libraryPorts still holds the old numbers for the checks below.
  setenv(vyr::kTcpPortsVariable, order_test::freeTcpPorts().c_str(), 1);

  // The taken port is logged with its reason; the other one listens.
  const std::string port = std::to_string(libraryPorts.robotStatus);
  // The closing bar is part of the search text so that only the whole number matches: "|4000|" is
  // not found in a line about port 40001.
  EXPECT_EQ(log.containing("[TCPServer][listen failed|" + port + "|").size(), 1u);
  EXPECT_EQ(log.containing("[tcp adapter][listen failed|" + port + "|").size(), 1u);
  EXPECT_NO_THROW(qlm_test::FrameClient{libraryPorts.robotConfig});

  // Exported: the entry point and tcp_adapter, nothing else of the plug-in.
  void* library = dlopen((folder + "VyrOrderAdapter.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only if this file is already in the process, so a null here would
  // mean the loader took the library from somewhere else.
  ASSERT_NE(library, nullptr);
  EXPECT_NE(dlsym(library, "plugin_connect"), nullptr);
  EXPECT_NE(dlsym(library, "_ZN11tcp_adapter8InstanceEv"), nullptr);
  // This is the mangled default constructor of VyrOrderAdapter. dlsym() with a handle searches
  // that library and its dependencies, not the test program, so the class linked into the test
  // cannot satisfy the lookup by accident.
  EXPECT_EQ(dlsym(library, "_ZN15VyrOrderAdapterC1Ev"), nullptr);
  // Even with RTLD_NOLOAD, dlopen() adds a reference. This drops only that one; the loader's own
  // reference is not touched.
  dlclose(library);
}

class OrderAdapterPluginTest : public order_test::OrderAdapterTest {};

TEST_F(OrderAdapterPluginTest, ConstructionRecordsTheVersionAndMakesTheProfilesFolder) {
  EXPECT_EQ(qlm::chasis::Info::Instance()->getJson()["PRODUCT_FULL_VERSION"], "0.1.5.220407");
  const std::string profiles = adapter_->profilesDirectory();
  EXPECT_EQ(profiles, order_test::userDataDir() + "resources/profiles");
  // The expected path above shows that the user data folder already ends in a slash, so joining
  // with another one would produce "//".
  EXPECT_EQ(profiles.find("//"), std::string::npos);
  EXPECT_TRUE(qlm::utils::filesystem::pathExists(profiles));
}

// What the parameter table gives for each numeric parameter.
struct Numeric {
  const char* key;
  // Compared with both the current value and the default, so a parameter that starts with some
  // other stored value fails the test.
  uint32_t value;
  uint32_t min;
  uint32_t max;
  const char* desc;
};

// T must be the exact stored type. The cast gives null for a different type, for example uint32_t
// on the uint16_t WebSocket port, so callers assert on the pointer before using it.
template <typename T>
qlm::MutableParam<T>* param(VyrOrderAdapter& adapter, const std::string& key) {
  return dynamic_cast<qlm::MutableParam<T>*>(adapter.params().find(key));
}

TEST_F(OrderAdapterPluginTest, ParametersHaveTheirDefaultsRangesAndDescriptions) {
  const std::vector<Numeric> numbers = {
      {"VyrHTTPServerPort", 8088, 1025, 65535, "Vyr core HTTP 服务器端口（重启有效）"},
      {"VyrHTTPProcessingDataFreq", 50, 50, 15000, "Vyr core HTTP 后台数据更新频率"},
      {"VyrWSProcessingDataFreq", 100, 50, 15000, "Vyr core WebSocket 后台数据更新频率"},
      {"VyrOrderReqMinInterval", 50, 10, 10000, "Vyr core 查询任务信息接口响应最短时间间隔"},
  };
  for (const Numeric& n : numbers) {
    auto* p = param<uint32_t>(*adapter_, n.key);
    ASSERT_NE(p, nullptr) << n.key;
    EXPECT_EQ(p->peek(), n.value) << n.key;
    EXPECT_EQ(p->defaultValue(), n.value) << n.key;
    EXPECT_EQ(p->minValue(), n.min) << n.key;
    EXPECT_EQ(p->maxValue(), n.max) << n.key;
    EXPECT_EQ(p->group(), "Network") << n.key;
    EXPECT_EQ(p->desc(), n.desc) << n.key;
    EXPECT_TRUE(p->advanced()) << n.key;
  }
  // Checked apart from the table because this port is a uint16_t parameter, while the table's loop
  // looks up uint32_t ones.
  auto* ws = param<uint16_t>(*adapter_, "VyrWebSocketServerPort");
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(ws->peek(), 8089);
  EXPECT_EQ(ws->minValue(), 1025);
  EXPECT_EQ(ws->maxValue(), 65535);
  EXPECT_EQ(ws->desc(), "Vyr core WebSocket 服务器端口（重启有效）");
  auto* emergency = param<bool>(*adapter_, "RegardEmergencyAsError");
  ASSERT_NE(emergency, nullptr);
  EXPECT_TRUE(emergency->peek());
  EXPECT_EQ(emergency->group(), "Safety");
  EXPECT_EQ(emergency->desc(), "是否将急停视作错误");
  auto* note = param<std::string>(*adapter_, "VyrCoreNote");
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(note->peek(), "VyrCore");
  EXPECT_EQ(note->desc(), "vyr core note");
  EXPECT_TRUE(note->advanced());

  // Each lands in robot.param, in the plug-in's table, with its default.
  SQLite::Database db(userData_.path("resources/params/robot.param"));
  SQLite::Statement rows(db, "SELECT Key, Value FROM VyrOrderAdapter");
  std::map<std::string, std::string> stored;
  while (rows.executeStep()) stored[rows.getColumn(0).getString()] = rows.getColumn(1).getString();
  // Comparing whole maps also catches an unexpected extra key, so a new parameter in this plug-in
  // has to be added here. Values are read as text, which is why the true flag appears as "1".
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"RegardEmergencyAsError", "1"},
                                                        {"VyrCoreNote", "VyrCore"},
                                                        {"VyrHTTPProcessingDataFreq", "50"},
                                                        {"VyrHTTPServerPort", "8088"},
                                                        {"VyrOrderReqMinInterval", "50"},
                                                        {"VyrWSProcessingDataFreq", "100"},
                                                        {"VyrWebSocketServerPort", "8089"}}));
}

TEST_F(OrderAdapterPluginTest, SubscribesSixTopicsAndOffersTheCommandPublisher) {
  EXPECT_TRUE(adapter_->initialized());
  for (const std::string topic :
       {"qlm.protocol.vyr.Message_OrderStatus", "qlm.protocol.vyr.Message_RobotsStatus",
        "qlm.protocol.vyr.Message_DispatcherStatus", "qlm.protocol.vyr.Message_DoorsStatus",
        "qlm.protocol.vyr.Message_LiftsStatus", "qlm.protocol.vyr.Message_TerminalsStatus"}) {
    EXPECT_NE(adapter_->getSubscriber(topic), nullptr) << topic;
  }
  // Cleared so that the single line counted below can only come from the createPublisher() call
  // that follows. That line reports an existing publisher, which shows that set-up had already
  // made one.
  log_.clear();
  adapter_->createPublisher<pb::Message_VyrCMD>();
  EXPECT_EQ(log_.containing("publisher has been created for this topic").size(), 1u);
}

TEST_F(OrderAdapterPluginTest, FeederReachesEverySubscriptionAndFakesAnswerAsScripted) {
  pb::Message_DoorsStatus doors;
  doors.add_doors()->set_name("Door-1");
  // The data is read back below without waiting, so the test relies on publish() having delivered
  // it by the time it returns.
  feeder_.publish(doors);
  pb::Message_OrderStatus orders;
  orders.set_orders(R"([{"id":"o1"}])");
  feeder_.publish(orders);
  pb::Message_DoorsStatus doorsSeen;
  adapter_->getSubscriberData(doorsSeen);
  EXPECT_EQ(doorsSeen.doors(0).name(), "Door-1");
  pb::Message_OrderStatus ordersSeen;
  adapter_->getSubscriberData(ordersSeen);
  EXPECT_EQ(ordersSeen.orders(), orders.orders());

  FakePlugin dispatcher("VyrDispatcher");
  // The argument count and return kind have to agree with the calls below: Text is read as
  // std::string, Flag as bool and Number as int32_t.
  dispatcher.addService("setOrderList", 1, FakePlugin::Returns::Text);
  dispatcher.addService("selectOrder", 1, FakePlugin::Returns::Text);
  FakePlugin robotLink("VyrRobotAdapter");
  robotLink.addService("setParams", 2, FakePlugin::Returns::Flag);
  FakePlugin simRobots("VyrSimRobot");
  simRobots.addService("getUpdateStateCommandTemplate", 0, FakePlugin::Returns::Text);
  FakePlugin proxy("VyrProxy");
  proxy.addService("CallTerminal", 3, FakePlugin::Returns::Number);
  for (FakePlugin* fake : {&dispatcher, &robotLink, &simRobots, &proxy}) {
    order_test::setUpLikeTheHost(*fake, fake->name(), lua_.get());
  }
  // The reply is built from the argument, so getting "o1" back proves that the argument reached
  // the fake and the answer came back.
  dispatcher.script("selectOrder", [](const FakePlugin::Call& call) {
    return FakePlugin::Answer{"{\"id\":\"" + call.args.at(0) + "\"}"};
  });
  // Answer is filled by position: text, number, flag. The flag comes third, so the first two need
  // placeholders.
  robotLink.script("setParams", FakePlugin::Answer{"", 0, true});
  simRobots.script("getUpdateStateCommandTemplate", FakePlugin::Answer{"{}"});
  proxy.script("CallTerminal", FakePlugin::Answer{"", 7});

  // Called without a result type, so only the recorded call is checked for this service.
  adapter_->callService("VyrDispatcher", "setOrderList", std::string("{\"command\":\"x\"}"));
  EXPECT_EQ(adapter_->callService<std::string>("VyrDispatcher", "selectOrder", std::string("o1")), "{\"id\":\"o1\"}");
  EXPECT_TRUE(adapter_->callService<bool>("VyrRobotAdapter", "setParams", std::string("AMR-01"), std::string("{}")));
  EXPECT_EQ(adapter_->callService<std::string>("VyrSimRobot", "getUpdateStateCommandTemplate"), "{}");
  EXPECT_EQ(adapter_->callService<int32_t>("VyrProxy", "CallTerminal", std::string("T1"), 2, std::string("a")), 7);

  const auto calls = dispatcher.calls();
  // Asserted before indexing. The two entries are the setOrderList and selectOrder calls, in the
  // order they were made.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, "setOrderList");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"{\"command\":\"x\"}"});
  EXPECT_EQ(dispatcher.calls("selectOrder").at(0).args, std::vector<std::string>{"o1"});
  EXPECT_EQ(robotLink.calls().at(0).args, (std::vector<std::string>{"AMR-01", "{}"}));
  // Arguments are recorded as text whatever their type, so the integer 2 is compared as "2".
  EXPECT_EQ(proxy.calls().at(0).args, (std::vector<std::string>{"T1", "2", "a"}));
}

TEST(PluginThreadsTest, StopWakesWaitingThreadsAndReturnsOnceAllEnded) {
  qlm_test::LogCapture log;
  vyr::PluginThreads threads;
  std::atomic<int> passes{0};
  for (int i = 0; i < 2; ++i) {
    // sleepFor() returns false when stop() wakes it, which ends the loop without counting a pass.
    // If stop() did not wake the sleepers, the test would hang for an hour.
    threads.start([&] {
      while (threads.sleepFor(std::chrono::hours(1))) ++passes;
    });
  }
  // An exception leaving a plain std::thread would terminate the process. Here it has to be logged
  // and end only its own thread.
  threads.start([] { throw std::runtime_error("broken pass"); });
  // Three threads were started and one throws, which leaves 2. Polling is needed because the
  // throwing thread ends in its own time.
  ASSERT_TRUE(order_test::waitUntil([&] { return threads.running() == 2; }));
  EXPECT_EQ(log.containing("broken pass").size(), 1u);
  threads.stop();
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_EQ(passes, 0);
  // Once stopped, sleepFor() must refuse at once instead of waiting the hour, so a loop that
  // checks it late still ends.
  EXPECT_FALSE(threads.sleepFor(std::chrono::hours(1)));
}

}  // namespace
