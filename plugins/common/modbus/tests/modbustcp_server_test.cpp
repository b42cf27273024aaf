// The Modbus client against a libmodbus slave on 127.0.0.1: every function
// code on a mapping with start addresses, exception replies, the request
// size limits, the unconnected client, slaves that vanish or fall silent,
// connects that cannot succeed, and the log lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/modbustcp.h"
#include "support/log_capture.h"
#include "support/modbus_test_server.h"
#include "support/raw_peer.h"
#include "support/wait_until.h"

namespace {

using device_test::ModbusTestServer;
using Table = ModbusTestServer::Table;

// Checks the client against a real slave by comparing both ends: what the client returns, and what
// the slave stored and received. The fixture starts the slave, copies its port into the client and
// connects, in that order. requestKinds() supplies the calls that the limit test and the
// unconnected test share, and the slave's request count shows whether anything was sent. The
// connect and log tests do without the slave and use sockets of their own or clients that never
// get a connection.
constexpr uint16_t kCoils = 1000;
// With the sizes in mapping() the four ranges do not overlap: coils 1000 to 3099, input bits 4000
// to 6099, holding registers 300 to 499, input registers 600 to 799. A request sent to the wrong
// table therefore lands outside it and fails.
constexpr uint16_t kInputBits = 4000;
constexpr uint16_t kHolding = 300;
constexpr uint16_t kInput = 600;
constexpr uint16_t kUntouched = 0xAAAA;

ModbusTestServer::Mapping mapping() {
  // Large enough for the largest request of every kind.
  return {{kCoils, 2100}, {kInputBits, 2100}, {kHolding, 200}, {kInput, 200}};
}

class ModbusServerTest : public testing::Test {
 protected:
  // The port is settled by the start, so configure() has to follow it. A failed assertion here
  // keeps GoogleTest from running the test body.
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.error();
    configure(client_);
    ASSERT_TRUE(client_.modbus_connect());
  }

  void configure(modbustcp& client) {
    client.ip = "127.0.0.1";
    client.port = server_.port();
  }

  void expectNoError(const modbustcp& client) {
    EXPECT_FALSE(client.has_error);
    EXPECT_EQ(client.error_message, "NO ERR");
  }

  ModbusTestServer server_{mapping()};
  modbustcp client_;
};

// One request of each kind with a buffer of its own; `amount` values at
// `address` of the kind's table.
struct Request {
  std::string name;
  uint8_t function;
  std::function<int(modbustcp&, uint16_t address, uint16_t amount)> send;
  // With the limit added it must stay inside the table, so that a refusal at the limit concerns
  // the quantity and not the address.
  uint16_t address;  // inside the kind's table
  uint16_t limit;    // largest quantity the client sends
  // The client's limit for bit reads is 2040, above the 2000 the slave accepts, so those two end
  // in an exception; the other kinds succeed at their limit.
  int resultAtLimit;
};

std::vector<Request> requestKinds() {
  // Static, so the lambdas can use the buffers without capturing them and after this function has
  // returned. The kinds share them, so a write sends whatever an earlier read left there.
  static std::vector<uint8_t> bits(2100, 0xAA);
  static std::vector<uint16_t> words(200, kUntouched);
  return {
      {"ReadCoils", 1, [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_read_coils(a, n, bits.data()); },
       kCoils, 2040, modbustcp::kExceptionReply},  // sent; the slave refuses more than 2000
      {"ReadInputBits", 2,
       [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_read_input_bits(a, n, bits.data()); }, kInputBits,
       2040, modbustcp::kExceptionReply},
      {"ReadHoldingRegisters", 3,
       [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_read_holding_registers(a, n, words.data()); },
       kHolding, 125, modbustcp::kOk},
      {"ReadInputRegisters", 4,
       [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_read_input_registers(a, n, words.data()); },
       kInput, 125, modbustcp::kOk},
      {"WriteCoils", 15,
       [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_write_coils(a, n, bits.data()); }, kCoils, 1968,
       modbustcp::kOk},
      {"WriteRegisters", 16,
       [](modbustcp& c, uint16_t a, uint16_t n) { return c.modbus_write_registers(a, n, words.data()); }, kHolding,
       123, modbustcp::kOk},
  };
}

TEST_F(ModbusServerTest, EveryFunctionCodeWorksOnItsMapping) {
  server_.setBit(Table::Coils, kCoils + 1, true);
  server_.setBit(Table::Coils, kCoils + 3, true);
  server_.setBit(Table::InputBits, kInputBits + 2, true);
  // 0x012C is 300, so exchanged bytes would read back as 11265.
  server_.setRegister(Table::HoldingRegisters, kHolding + 1, 0x012C);
  server_.setRegister(Table::InputRegisters, kInput, 0xFFFF);

  std::vector<uint8_t> bits(5, 0xAA);
  ASSERT_EQ(client_.modbus_read_coils(kCoils, 5, bits.data()), modbustcp::kOk);
  EXPECT_EQ(bits, (std::vector<uint8_t>{0, 1, 0, 1, 0}));
  ASSERT_EQ(client_.modbus_read_input_bits(kInputBits, 4, bits.data()), modbustcp::kOk);
  EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0}));
  uint16_t words[2] = {kUntouched, kUntouched};
  ASSERT_EQ(client_.modbus_read_holding_registers(kHolding + 1, 1, words), modbustcp::kOk);
  EXPECT_EQ(words[0], 300);
  ASSERT_EQ(client_.modbus_read_input_registers(kInput, 2, words), modbustcp::kOk);
  EXPECT_EQ(words[0], 0xFFFF);
  // This register was never set, so the slave holds 0; a client that skipped the second value
  // would leave kUntouched.
  EXPECT_EQ(words[1], 0);

  ASSERT_EQ(client_.modbus_write_coil(kCoils + 10, true), modbustcp::kOk);
  EXPECT_TRUE(server_.bit(Table::Coils, kCoils + 10));
  ASSERT_EQ(client_.modbus_write_coil(kCoils + 10, false), modbustcp::kOk);
  EXPECT_FALSE(server_.bit(Table::Coils, kCoils + 10));
  ASSERT_EQ(client_.modbus_write_register(kHolding + 5, 0xBEEF), modbustcp::kOk);
  EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, kHolding + 5), 0xBEEF);
  // Ten coils need two bytes, 0x19 and 0x02, so this also covers the step from one byte to the
  // next.
  const uint8_t coils[] = {1, 0, 0, 1, 1, 0, 0, 0, 0, 1};
  ASSERT_EQ(client_.modbus_write_coils(kCoils + 20, 10, coils), modbustcp::kOk);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(server_.bit(Table::Coils, kCoils + 20 + i), coils[i] != 0) << i;
  const uint16_t values[] = {7, 0x8000, 65535};
  ASSERT_EQ(client_.modbus_write_registers(kHolding + 10, 3, values), modbustcp::kOk);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(server_.registerValue(Table::HoldingRegisters, kHolding + 10 + i), values[i]);
  expectNoError(client_);

  std::vector<int> functions;
  for (const auto& r : server_.requests()) functions.push_back(r.function());
  EXPECT_EQ(functions, (std::vector<int>{1, 2, 3, 4, 5, 5, 6, 15, 16}));
}

TEST_F(ModbusServerTest, AddressOutsideTheMappingIsAnExceptionAndTheLinkStays) {
  server_.setRegister(Table::HoldingRegisters, kHolding, 300);
  struct Case {
    std::string name;
    std::function<int(std::vector<uint16_t>&)> call;
  };
  const std::vector<Case> cases = {
      {"coils",
       [&](std::vector<uint16_t>& out) {
         std::vector<uint8_t> bits(4, 0xAA);
         const int r = client_.modbus_read_coils(kCoils - 4, 4, bits.data());
         out.assign(bits.begin(), bits.end());
         return r;
       }},
      {"input bits",
       [&](std::vector<uint16_t>& out) {
         std::vector<uint8_t> bits(4, 0xAA);
         // Starts on the last mapped bit, 6099, and runs three past the end: a partly valid range
         // is refused as a whole.
         const int r = client_.modbus_read_input_bits(kInputBits + 2099, 4, bits.data());
         out.assign(bits.begin(), bits.end());
         return r;
       }},
      {"holding registers", [&](std::vector<uint16_t>& out) {
         return client_.modbus_read_holding_registers(kHolding + 199, 4, out.data());
       }},
      {"input registers",
       [&](std::vector<uint16_t>& out) { return client_.modbus_read_input_registers(0, 4, out.data()); }},
      {"coil write", [&](std::vector<uint16_t>&) { return client_.modbus_write_coil(0, true); }},
      {"register write", [&](std::vector<uint16_t>&) { return client_.modbus_write_register(kHolding + 200, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill is 0xAA and not kUntouched because the bit cases copy bytes into out, and every
    // case is compared with the same value.
    std::vector<uint16_t> out(4, 0xAA);
    EXPECT_EQ(c.call(out), modbustcp::kExceptionReply);
    EXPECT_TRUE(client_.has_error);
    EXPECT_EQ(client_.error_message, "2 Illegal Address");
    EXPECT_EQ(client_.exception_code, 2);
    EXPECT_EQ(out, std::vector<uint16_t>(4, 0xAA));
    EXPECT_TRUE(client_.connected);

    uint16_t value = 0;
    // A good request on the same link shows that the exception reply was read completely, and that
    // success clears the earlier error.
    EXPECT_EQ(client_.modbus_read_holding_registers(kHolding, 1, &value), modbustcp::kOk);
    EXPECT_EQ(value, 300);
    expectNoError(client_);
  }
}

TEST_F(ModbusServerTest, RequestsBeyondTheLimitsAreRefusedBeforeSending) {
  for (bool closeOnRefusedInput : {true, false}) {
    modbustcp::Options options;
    options.closeOnRefusedInput = closeOnRefusedInput;
    modbustcp client(options);
    configure(client);
    for (const Request& r : requestKinds()) {
      SCOPED_TRACE(r.name + (closeOnRefusedInput ? " closing" : " keeping"));
      // The closing client loses its link at each refused request and needs a new one for the next
      // kind; the keeping client connects once.
      if (!client.connected) {
        ASSERT_TRUE(client.modbus_connect());
      }
      const size_t served = server_.requestCount();
      EXPECT_EQ(r.send(client, r.address, r.limit), r.resultAtLimit);
      // The slave records a request before it replies, so the count is up to date once the call
      // has returned. It must have grown before back() is used.
      ASSERT_EQ(server_.requestCount(), served + 1);
      EXPECT_EQ(server_.requests().back().function(), r.function);
      EXPECT_EQ(server_.requests().back().quantity(), r.limit);
      if (r.resultAtLimit == modbustcp::kExceptionReply) {
        EXPECT_EQ(client.error_message, "3 Illegal Value");
      }

      // One more than the limit, for example 126 holding registers, has to fail inside the client:
      // the count below stays where it was.
      EXPECT_EQ(r.send(client, r.address, r.limit + 1), modbustcp::kBadInput);
      EXPECT_TRUE(client.has_error);
      EXPECT_EQ(client.error_message, "BAD FUNCTION INPUT");
      EXPECT_EQ(client.connected.load(), !closeOnRefusedInput);
      EXPECT_EQ(server_.requestCount(), served + 1);
    }
  }
}

TEST_F(ModbusServerTest, UnconnectedClientSendsNothing) {
  modbustcp client;
  configure(client);
  std::vector<Request> kinds = requestKinds();
  kinds.push_back({"WriteCoil", 5, [](modbustcp& c, uint16_t a, uint16_t) { return c.modbus_write_coil(a, true); },
                   kCoils, 1, 0});
  kinds.push_back({"WriteRegister", 6,
                   [](modbustcp& c, uint16_t a, uint16_t) { return c.modbus_write_register(a, 1); }, kHolding, 1, 0});
  for (const Request& r : kinds) {
    SCOPED_TRACE(r.name);
    // Even a request beyond the limits reports the link first.
    for (uint16_t amount : {uint16_t(1), static_cast<uint16_t>(r.limit + 1)}) {
      EXPECT_EQ(r.send(client, r.address, amount), modbustcp::kBadConnection);
      EXPECT_TRUE(client.has_error);
      EXPECT_EQ(client.error_message, "BAD CONNECTION");
    }
  }
  // The fixture's own client is connected but idle, so the count must be 0 and not merely
  // unchanged.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ModbusServerTest, SlaveThatVanishesOrFallsSilentIsReconnectedAfterItsRestart) {
  struct Case {
    const char* name;
    ModbusTestServer::Behaviour behaviour;
  };
  for (const Case& c : {Case{"vanishes after reading the request", ModbusTestServer::Behaviour::VanishAfterRequest},
                        Case{"reads the request and stays silent", ModbusTestServer::Behaviour::Silent}}) {
    SCOPED_TRACE(c.name);
    if (!client_.connected) {
      ASSERT_TRUE(client_.modbus_connect());
    }
    server_.setRegister(Table::HoldingRegisters, kHolding, 300);
    server_.setBehaviour(c.behaviour);
    const size_t served = server_.requestCount();
    uint16_t value = kUntouched;
    // A vanished slave fails the receive at once; a silent one after the
    // receive time-out.
    EXPECT_EQ(client_.modbus_read_holding_registers(kHolding, 1, &value), modbustcp::kBadConnection);
    EXPECT_EQ(client_.error_message, "BAD CONNECTION");
    EXPECT_FALSE(client_.connected);
    EXPECT_EQ(value, kUntouched);
    // In both cases the slave has read and recorded the request, so the failure lies in the
    // missing reply and not in the sending.
    EXPECT_EQ(server_.requestCount(), served + 1);

    server_.stop();
    EXPECT_FALSE(client_.modbus_connect());
    // Vanishing resets itself after one request, silence does not, so the behaviour is set back
    // before the restart.
    server_.setBehaviour(ModbusTestServer::Behaviour::Answer);
    // The server asks for its previous port again and keeps its tables, so the client needs no new
    // configuration and the register still holds 300.
    ASSERT_TRUE(server_.start()) << server_.error();
    ASSERT_TRUE(client_.modbus_connect());
    EXPECT_EQ(client_.modbus_read_holding_registers(kHolding, 1, &value), modbustcp::kOk);
    EXPECT_EQ(value, 300);
  }
}

// A listener whose accept queue is full drops new connection requests, so a
// connect without a limit would wait for minutes.
TEST(ModbusConnect, ListenerThatNeverAcceptsMakesConnectFail) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The port was left 0 for the system to choose; this reads the chosen one back into address, for
  // the fillers and the client.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &len), 0);

  // Fill the queue: connect until one connect is left hanging.
  std::vector<int> fillers;
  bool full = false;
  for (int i = 0; i < 16 && !full; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    fillers.push_back(s);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    pollfd p{s, POLLOUT, 0};
    // No event within 500 ms means the handshake is not completing, and the queue counts as full.
    // An event ends this try, and the loop goes on with another filler.
    full = ::poll(&p, 1, 500) == 0;
  }
  ASSERT_TRUE(full);

  qlm_test::LogCapture log;
  modbustcp client;
  client.ip = "127.0.0.1";
  client.port = ntohs(address.sin_port);
  EXPECT_FALSE(client.modbus_connect());
  EXPECT_FALSE(client.connected);
  EXPECT_EQ(log.messages(boost::log::trivial::error),
            std::vector<std::string>{"[ModbusTCP][modbustcp::modbus_connect|connect|connect 127.0.0.1:" +
                                     std::to_string(client.port) + ": no answer within 3000 ms]"});
  // The fillers stay open until here because they keep the queue full while the client tries to
  // connect.
  for (int s : fillers) ::close(s);
  ::close(listener);
}

TEST(ModbusConnect, ConnectFailuresAreLoggedByTheProxyOnly) {
  int closedPort = 0;
  {
    device_test::RawPeer gone;
    // The system assigned this port and the peer gives it up at the end of the block, so
    // connecting to it is refused.
    closedPort = gone.port();
  }
  struct Case {
    std::string ip;
    int port;
    std::string line;  // written by the proxy's client
  };
  // An empty address and the ports 0 and 70000, which is above 65535, are reported without a
  // connect step. The name shows that a host name is not looked up, and the last case is turned
  // down by the system itself.
  const std::vector<Case> cases = {
      {"", 502, "[ModbusTCP][modbustcp::modbus_connect||502]"},
      {"127.0.0.1", 0, "[ModbusTCP][modbustcp::modbus_connect|127.0.0.1|0]"},
      {"127.0.0.1", 70000, "[ModbusTCP][modbustcp::modbus_connect|127.0.0.1|70000]"},
      {"door-1", 502, "[ModbusTCP][modbustcp::modbus_connect|connect|not an IPv4 address: door-1:502]"},
      {"127.0.0.1", closedPort,
       "[ModbusTCP][modbustcp::modbus_connect|connect|connect 127.0.0.1:" + std::to_string(closedPort) +
           ": Connection refused]"},
  };
  for (const Case& c : cases) {
    for (bool logLines : {true, false}) {
      SCOPED_TRACE(c.line + (logLines ? "" : " (silent)"));
      qlm_test::LogCapture log;
      modbustcp::Options options;
      options.logLines = logLines;
      options.plugin = "VyrBinmonitor";
      modbustcp client(options);
      client.ip = c.ip;
      client.port = c.port;
      EXPECT_FALSE(client.modbus_connect());
      EXPECT_FALSE(client.connected);
      EXPECT_FALSE(client.socket_handle.isOpen());
      // The whole text is compared: exactly one line when logging is on, nothing when it is off.
      // The plugin name set in the options appears in the prefix, while the message keeps its own
      // tag.
      EXPECT_EQ(log.text(), logLines ? "error|VyrBinmonitor|modbustcp::modbus_connect|" + c.line + "\n" : "");
    }
  }
}

TEST(ModbusLog, SingleWritesAreLoggedEvenWhenNotConnected) {
  for (bool logLines : {true, false}) {
    qlm_test::LogCapture log;
    modbustcp::Options options;
    options.logLines = logLines;
    modbustcp client(options);
    EXPECT_EQ(client.modbus_write_coil(7, true), modbustcp::kBadConnection);
    EXPECT_EQ(client.modbus_write_register(8, 300), modbustcp::kBadConnection);
    // No plugin name was set, so the lines carry the default, VyrProxy. The failed writes add no
    // line of their own for the missing link.
    EXPECT_EQ(log.text(), logLines ? "info|VyrProxy|modbustcp::modbus_write_coil|[Modbus][Write|Coil|7|true]\n"
                                     "info|VyrProxy|modbustcp::modbus_write_register|[Modbus][Write|Register|8|300]\n"
                                   : "");
  }
}

}  // namespace
