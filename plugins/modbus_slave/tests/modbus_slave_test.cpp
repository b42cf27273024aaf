// The Modbus slave with libmodbus masters and raw sockets on 127.0.0.1 and
// a fake "VyrDispatcher" that publishes block-group status and records the
// acquire and release requests: block-group state in the holding
// registers, register writes turned into requests, the coil table, the
// exception replies, the framing of the byte stream, the client limit and
// a port that cannot be bound.
#include <arpa/inet.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/core_test_support.h"
#include "support/fake_plugin.h"
#include "support/frame_client.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr_modbus_slave.h"

namespace {

using BlockGroups = qlm::protocol::vyr::Message_BlockGroupStatusList;
using Bytes = std::vector<uint8_t>;
using order_test::FakePlugin;
using qlm_test::FrameClient;
using qlm_test::waitUntil;

// The dispatcher as the slave sees it: the two block-group services and
// the block-group status topic.
class FakeDispatcher : public FakePlugin {
 public:
  FakeDispatcher() : FakePlugin("VyrDispatcher") {
    addService("getBlockGroup", 1, Returns::Text);
    addService("releaseBlockGroup", 1, Returns::Text);
  }
  void setSubscriberCallBack() override {
    FakePlugin::setSubscriberCallBack();
    createPublisher<BlockGroups>();
  }
  // Publishes groups of (name, holder, status).
  void publish(const std::vector<std::tuple<std::string, std::string, bool>>& groups) {
    BlockGroups list;
    for (const auto& g : groups) {
      auto* status = list.add_status_list();
      status->set_name(std::get<0>(g));
      status->set_holder(std::get<1>(g));
      status->set_status(std::get<2>(g));
    }
    publishTopic(list);
  }
  // The argument of every call of `service`, in order.
  std::vector<std::string> requests(const std::string& service) const {
    std::vector<std::string> out;
    for (const auto& call : calls(service)) out.push_back(call.args.at(0));
    return out;
  }
};

// A libmodbus master connected to the slave.
class Master {
 public:
  explicit Master(uint16_t port) : ctx_(modbus_new_tcp("127.0.0.1", port)) {
    if (ctx_) connected_ = modbus_connect(ctx_) == 0;
  }
  ~Master() {
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
  }
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  bool connected() const { return connected_; }
  modbus_t* get() const { return ctx_; }
  std::vector<uint16_t> registers(int address, int count) {
    std::vector<uint16_t> values(static_cast<size_t>(count), 0xEEEE);
    EXPECT_EQ(modbus_read_registers(ctx_, address, count, values.data()), count) << modbus_strerror(errno);
    return values;
  }
  void write(int address, const std::vector<uint16_t>& values) {
    EXPECT_EQ(modbus_write_registers(ctx_, address, static_cast<int>(values.size()), values.data()),
              static_cast<int>(values.size()))
        << modbus_strerror(errno);
  }

 private:
  modbus_t* ctx_;
  bool connected_ = false;
};

// A request frame: transaction 0x0102, protocol 0, unit 0x11, then `pdu`.
Bytes request(const Bytes& pdu, uint16_t transaction = 0x0102, uint16_t protocol = 0) {
  const size_t length = pdu.size() + 1;
  Bytes frame{static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction),
              static_cast<uint8_t>(protocol >> 8),    static_cast<uint8_t>(protocol),
              static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length),
              0x11};
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  return frame;
}

// A PDU of a function code with two 16-bit fields (address and quantity
// or value), then `data`.
Bytes pdu(uint8_t function, uint16_t address, uint16_t quantity, const Bytes& data = {}) {
  Bytes out{function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(quantity >> 8), static_cast<uint8_t>(quantity)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// One reply frame; empty when none came before the deadline.
Bytes reply(FrameClient& client) {
  Bytes head, body;
  if (!client.readExactly(head, 6)) return {};
  if (!client.readExactly(body, static_cast<size_t>((head[4] << 8) | head[5]))) return {};
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

class ModbusSlaveTest : public testing::Test {
 protected:
  void SetUp() override {
    slave_ = std::make_unique<VyrModbusSlave>();
    core_test::setUpPlugin(*slave_, "VyrModbusSlave", lua_.get());
    core_test::setUpPlugin(dispatcher_, "VyrDispatcher", lua_.get());
    dispatcher_.connectTo(slave_.get(), qlm::core::NPlugin::topicName<BlockGroups>());
    std::string error;
    ASSERT_TRUE(slave_->Port.set(0, error)) << error;
    runner_ = std::thread([this] { slave_->run(); });
    ASSERT_TRUE(waitUntil([this] { return slave_->boundPort() != 0; })) << log_.text();
  }
  void TearDown() override {
    slave_.reset();  // returns once run() has
    runner_.join();
  }
  uint16_t port() const { return slave_->boundPort(); }

  qlm_test::LogCapture log_;
  core_test::LuaState lua_;
  FakeDispatcher dispatcher_;
  std::unique_ptr<VyrModbusSlave> slave_;
  std::thread runner_;
};

TEST_F(ModbusSlaveTest, RegistersReadZeroBeforeAnyStatus) {
  Master master(port());
  ASSERT_TRUE(master.connected());
  EXPECT_EQ(master.registers(0, 10), std::vector<uint16_t>(10, 0));
}

TEST_F(ModbusSlaveTest, BlockGroupStatusSetsItsRegisterPair) {
  Master master(port());
  ASSERT_TRUE(master.connected());
  using Groups = std::vector<std::tuple<std::string, std::string, bool>>;
  const struct {
    const char* name;
    Groups groups;
    std::vector<uint16_t> registers4to6;
  } cases[] = {
      {"held by 1", {{"4", "1", true}}, {1, 1, 9}},
      {"held by 2", {{"4", "2", true}}, {0, 1, 9}},
      {"free", {{"4", "1", false}}, {0, 0, 9}},
      {"later group wins the shared register", {{"4", "1", true}, {"5", "1", false}}, {1, 0, 0}},
      {"letters", {{"ab", "1", true}}, {9, 9, 9}},
      {"beyond 32 bits", {{"4294967300", "1", true}}, {9, 9, 9}},
      {"number modulo 65536", {{"65540", "1", true}}, {1, 1, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int address = 4; address <= 6; ++address) ASSERT_EQ(modbus_write_register(master.get(), address, 9), 1);
    dispatcher_.publish(c.groups);
    EXPECT_EQ(master.registers(4, 3), c.registers4to6);
  }
  EXPECT_FALSE(log_.containing("is not dig").empty());
  EXPECT_TRUE(dispatcher_.calls().empty());  // single-register writes ask nothing
}

TEST_F(ModbusSlaveTest, RegisterWritesBecomeAcquireAndReleaseRequests) {
  dispatcher_.publish({{"10", "", false}, {"12", "", false}, {"14", "", false}});
  Master master(port());
  ASSERT_TRUE(master.connected());

  // Flags other than 0 and 1 ask nothing; the next write's requests show
  // the earlier write has been handled (one request at a time).
  master.write(14, {3, 2});
  master.write(10, {7, 1, 55, 0});
  ASSERT_TRUE(waitUntil([&] { return !dispatcher_.requests("releaseBlockGroup").empty(); }));
  EXPECT_EQ(dispatcher_.requests("getBlockGroup"), std::vector<std::string>{R"({"blockGroup":["10"],"id":"7"})"});
  EXPECT_EQ(dispatcher_.requests("releaseBlockGroup"), std::vector<std::string>{R"({"blockGroup":["12"],"id":"7"})"});
}

TEST_F(ModbusSlaveTest, CoilsAreWrittenAndReadAsBits) {
  FrameClient client(port());
  // A single-coil write of any value but 0 sets the coil and is echoed.
  const Bytes single = request(pdu(5, 0, 0x1234));
  ASSERT_TRUE(client.send(single));
  EXPECT_EQ(reply(client), single);
  Master master(port());
  ASSERT_TRUE(master.connected());
  ASSERT_EQ(modbus_write_bit(master.get(), 9, 1), 1);

  ASSERT_TRUE(client.send(request(pdu(1, 0, 10))));
  EXPECT_EQ(reply(client), (Bytes{0x01, 0x02, 0, 0, 0, 5, 0x11, 1, 2, 0x01, 0x02}));
  // Several coils at once, least significant bit first.
  ASSERT_TRUE(client.send(request(pdu(15, 20, 10, {2, 0x05, 0x02}))));
  EXPECT_EQ(reply(client), request(pdu(15, 20, 10)));
  uint8_t bits[10] = {};
  ASSERT_EQ(modbus_read_bits(master.get(), 20, 10, bits), 10);
  EXPECT_EQ(Bytes(bits, bits + 10), (Bytes{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(ModbusSlaveTest, IllegalRequestsGetTheirExceptionAndTheConnectionServesOn) {
  FrameClient client(port());
  const struct {
    const char* name;
    Bytes pdu;
    uint8_t exception;
  } cases[] = {
      {"unknown function", pdu(7, 0, 1), 0x01},
      {"read coils of none", pdu(1, 0, 0), 0x03},
      {"read 2001 coils", pdu(1, 0, 2001), 0x03},
      {"read coils past 499", pdu(1, 495, 10), 0x02},
      {"read inputs past 499", pdu(2, 499, 2), 0x02},
      {"read 126 registers", pdu(3, 0, 126), 0x03},
      {"read registers of none", pdu(3, 0, 0), 0x03},
      {"read registers past 499", pdu(3, 498, 3), 0x02},
      {"read input registers past 499", pdu(4, 400, 101), 0x02},
      {"short read request", Bytes{3, 0, 0}, 0x03},
      {"write coil 500", pdu(5, 500, 0xFF00), 0x02},
      {"write register 500", pdu(6, 500, 1), 0x02},
      {"write 1969 coils", pdu(15, 0, 1969, Bytes(1 + 247, 0)), 0x03},
      {"coil byte count off", pdu(15, 0, 9, {1, 0xFF}), 0x03},
      {"write 124 registers", pdu(16, 0, 124, {2, 0, 1}), 0x03},
      {"register byte count off", pdu(16, 0, 2, {3, 0, 1, 0, 2}), 0x03},
      {"register data missing", pdu(16, 0, 2, {4, 0, 1}), 0x03},
      {"write registers past 499", pdu(16, 498, 3, {6, 0, 1, 0, 1, 0, 1}), 0x02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.send(request(c.pdu)));
    EXPECT_EQ(reply(client), (Bytes{0x01, 0x02, 0, 0, 0, 3, 0x11, static_cast<uint8_t>(c.pdu[0] | 0x80), c.exception}));
    ASSERT_TRUE(client.send(request(pdu(4, 0, 1))));
    EXPECT_EQ(reply(client), (Bytes{0x01, 0x02, 0, 0, 0, 5, 0x11, 4, 2, 0, 0}));
  }
  // The refused write at 498 stored nothing and asked nobody.
  Master master(port());
  ASSERT_TRUE(master.connected());
  EXPECT_EQ(master.registers(497, 3), (std::vector<uint16_t>{0, 0, 0}));
  EXPECT_TRUE(dispatcher_.calls().empty());
}

TEST_F(ModbusSlaveTest, RequestsAreFramedByTheirLength) {
  FrameClient client(port());
  // A request in single bytes, then two requests in one segment.
  ASSERT_TRUE(client.sendBytewise(request(pdu(6, 3, 0x0A0B))));
  EXPECT_EQ(reply(client), request(pdu(6, 3, 0x0A0B)));
  Bytes two = request(pdu(4, 0, 1), 0x0001);
  const Bytes second = request(pdu(1, 0, 1), 0x0002);
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(client.send(two));
  EXPECT_EQ(reply(client), (Bytes{0, 1, 0, 0, 0, 5, 0x11, 4, 2, 0, 0}));
  EXPECT_EQ(reply(client), (Bytes{0, 2, 0, 0, 0, 4, 0x11, 1, 1, 0}));
  // A request of another protocol is dropped unanswered.
  ASSERT_TRUE(client.send(request(pdu(4, 0, 1), 0x0003, 1)));
  ASSERT_TRUE(client.send(request(pdu(4, 0, 1), 0x0004)));
  EXPECT_EQ(reply(client), (Bytes{0, 4, 0, 0, 0, 5, 0x11, 4, 2, 0, 0}));
}

TEST_F(ModbusSlaveTest, LengthOutsideTheFrameClosesThatClientOnly) {
  FrameClient other(port());
  for (const uint16_t length : {1, 255, 300}) {
    SCOPED_TRACE(length);
    FrameClient client(port());
    ASSERT_TRUE(client.send(Bytes{0, 1, 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x11}));
    EXPECT_TRUE(client.waitClosed());
    ASSERT_TRUE(other.send(request(pdu(4, 0, 1))));
    EXPECT_EQ(reply(other).size(), 11u);
  }
}

TEST_F(ModbusSlaveTest, SixtyFifthClientIsRefusedAndAFreedSlotIsTakenAgain) {
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (size_t i = 0; i < VyrModbusSlave::kMaxClients; ++i) {
    clients.push_back(std::make_unique<FrameClient>(port()));
  }
  // Every one of them is served (so every one has been accepted).
  for (auto& client : clients) {
    ASSERT_TRUE(client->send(request(pdu(4, 0, 1))));
    ASSERT_EQ(reply(*client).size(), 11u);
  }
  FrameClient refused(port());
  EXPECT_TRUE(refused.waitClosed());
  EXPECT_EQ(log_.containing("ClientRefused").size(), 1u);

  // Once a client leaves, the next one takes its slot.
  clients.front()->close();
  EXPECT_TRUE(waitUntil([&] {
    FrameClient next(port());
    return next.send(request(pdu(4, 0, 1))) && reply(next).size() == 11u;
  }));
  EXPECT_EQ(log_.containing("ClientCnt").size(), VyrModbusSlave::kMaxClients);
}

TEST(ModbusSlavePortTest, PortDefaultsTo502AndABindErrorEndsRunOnly) {
  // A port taken by another listener on every address.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  qlm_test::LogCapture log;
  core_test::LuaState lua;
  VyrModbusSlave slave;
  core_test::setUpPlugin(slave, "VyrModbusSlave", lua.get());
  EXPECT_EQ(slave.Port.peek(), 502u);
  std::string error;
  ASSERT_TRUE(slave.Port.set(port, error)) << error;
  slave.run();  // returns at once
  ::close(taken);

  EXPECT_EQ(slave.boundPort(), 0);
  EXPECT_EQ(log.containing("bind error: port " + std::to_string(port)).size(), 1u) << log.text();
}

}  // namespace
