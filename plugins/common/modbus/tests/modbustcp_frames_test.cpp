// The Modbus client against a scripted raw peer: the exact request bytes,
// replies that arrive in pieces, the reply length bound, exception replies,
// replies that do not answer the request, peers that go away, and the
// transaction counter.
#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modbus/modbustcp.h"
#include "support/log_capture.h"
#include "support/raw_peer.h"
#include "support/wait_until.h"

namespace {

using device_test::RawPeer;
using Bytes = RawPeer::Bytes;

// Drives a real client against a raw TCP peer that plays back scripted replies, and compares the
// return code, the message, the link state, the values read and the bytes sent. frameCases()
// supplies a table of cases, and one parameterised test runs each on a fresh peer and client; the
// separate tests cover the log and what spans several requests. A script is handed to the peer
// before the client connects, and a reply is accepted only with the transaction number of its
// request, which starts at 1.
constexpr uint16_t kUntouched = 0xAAAA;

// A reply frame: head with the length of what follows, unit, function, body.
Bytes frame(uint16_t transaction, uint8_t unit, uint8_t function, const Bytes& body) {
  // The length counts the unit and function bytes as well as the body: a body of 5 bytes gives 7,
  // in a frame of 13 bytes.
  const size_t length = 2 + body.size();
  // The vector starts zeroed, which leaves bytes 2 and 3, the protocol identifier, at the 0 that
  // Modbus TCP requires.
  Bytes out(8 + body.size());
  out[0] = static_cast<uint8_t>(transaction >> 8);
  out[1] = static_cast<uint8_t>(transaction & 0xFF);
  out[4] = static_cast<uint8_t>(length >> 8);
  out[5] = static_cast<uint8_t>(length & 0xFF);
  out[6] = unit;
  out[7] = function;
  std::copy(body.begin(), body.end(), out.begin() + 8);
  return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) { return Bytes(bytes.begin() + from, bytes.begin() + to); }

// A register-read reply body: byte count, then the values high byte first.
Bytes registers(const std::vector<uint16_t>& values) {
  Bytes body = {static_cast<uint8_t>(2 * values.size())};
  for (uint16_t v : values) {
    body.push_back(static_cast<uint8_t>(v >> 8));
    body.push_back(static_cast<uint8_t>(v & 0xFF));
  }
  return body;
}

// What a call read: one entry per value (bits as 0 or 1).
using Values = std::vector<uint16_t>;
using Call = std::function<int(modbustcp&, Values&)>;

// The client writes straight into out, which must already hold at least amount entries.
Call readHolding(uint16_t address, uint16_t amount) {
  return [=](modbustcp& c, Values& out) { return c.modbus_read_holding_registers(address, amount, out.data()); };
}

// The client delivers coils as bytes while the table compares 16-bit values, so the bits go
// through a buffer of their own. That buffer is as long as out, which must therefore have room for
// amount entries.
Call readCoils(uint16_t address, uint16_t amount) {
  return [=](modbustcp& c, Values& out) {
    std::vector<uint8_t> bits(out.size(), 0xAA);
    const int result = c.modbus_read_coils(address, amount, bits.data());
    // Copying stops at the first byte that still has the fill value, so a refused read leaves out
    // at kUntouched and the table can tell that nothing was delivered.
    for (size_t i = 0; i < amount && bits[i] != 0xAA; ++i) out[i] = bits[i];
    return result;
  };
}

// The table fills the fields by position, so their order matters; the trailing defaults let a row
// leave out what it does not check.
struct FrameCase {
  std::string name;
  Call call;
  std::vector<RawPeer::Step> steps;
  int result;
  std::string message;
  bool linkKept;
  Bytes request = {};   // the first request sent, when checked
  Values values = {};   // the first values read; empty: the buffer is untouched
  std::function<void(modbustcp&)> prepare = nullptr;
  bool waitForPeer = false;  // the peer finishes its script before the call
};

RawPeer::Step answer(std::vector<Bytes> chunks, bool close = false) { return RawPeer::Step{true, chunks, close}; }

std::vector<FrameCase> frameCases() {
  const uint8_t unit = 1;
  const Bytes readSeven = {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x07};
  // 13 bytes in all: six of head with length 7, unit, function, byte count 4, then 01 2C 00 01.
  // The cases that cut it up count on this layout.
  const Bytes twoRegisters = frame(1, unit, 3, registers({0x012C, 0x0001}));
  Bytes longCoilReply = {251};  // 2008 coils: the longest reply there is (length 254)
  // The bytes alternate 0x80, 0x01. Bits are unpacked low first, so the first byte sets only coil
  // 7 and the second only coil 8, giving the expected 0,0,0,0,0,0,0,1,1,0; the opposite bit order
  // would start with 1.
  for (int i = 0; i < 251; ++i) longCoilReply.push_back(i % 2 ? 0x01 : 0x80);
  Bytes tooLong = frame(1, unit, 1, Bytes(253, 0));  // length 255
  const auto echo = [](uint16_t transaction, uint8_t function, Bytes body) {
    return frame(transaction, 1, function, body);
  };

  // Each row gets a fresh client, so its replies carry transaction 1, except where prepare sets
  // the counter to 9 or the mismatch itself is the case.
  return {
      {"ReadRequestBytes", readHolding(0, 7), {answer({frame(1, unit, 3, registers({1, 2, 3, 4, 5, 6, 0x012C}))})},
       modbustcp::kOk, "NO ERR", true, readSeven, {1, 2, 3, 4, 5, 6, 300}},
      {"WriteRegistersRequestBytes",
       [](modbustcp& c, Values&) {
         const uint16_t values[] = {0x0005, 0x0000};
         return c.modbus_write_registers(0, 2, values);
       },
       {answer({echo(9, 16, {0x00, 0x00, 0x00, 0x02})})}, modbustcp::kOk, "NO ERR", true,
       {0x00, 0x09, 0x00, 0x00, 0x00, 0x0B, 0x01, 0x10, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00, 0x05, 0x00, 0x00}, {},
       [](modbustcp& c) { c.transaction_id = 9; }},
      {"CoilOnSendsFF00", [](modbustcp& c, Values&) { return c.modbus_write_coil(7, true); },
       {answer({echo(1, 5, {0x00, 0x07, 0xFF, 0x00})})}, modbustcp::kOk, "NO ERR", true,
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x07, 0xFF, 0x00}},
      {"CoilOffSends0000", [](modbustcp& c, Values&) { return c.modbus_write_coil(7, false); },
       {answer({echo(1, 5, {0x00, 0x07, 0x00, 0x00})})}, modbustcp::kOk, "NO ERR", true,
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x05, 0x00, 0x07, 0x00, 0x00}},
      {"WriteCoilsPacksBitsLowFirst",
       [](modbustcp& c, Values&) {
         // The first eight coils set bits 0, 2 and 3, which is 0x0D; the last two set bits 0 and 1
         // of a second byte, 0x03, whose unused bits stay 0.
         const uint8_t coils[] = {1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
         return c.modbus_write_coils(0x13, 10, coils);
       },
       {answer({echo(1, 15, {0x00, 0x13, 0x00, 0x0A})})}, modbustcp::kOk, "NO ERR", true,
       {0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x01, 0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0x0D, 0x03}},
      {"HeadAndBodyInPieces", readHolding(0, 2),
       {answer({slice(twoRegisters, 0, 4), slice(twoRegisters, 4, 6), slice(twoRegisters, 6, 10),
                slice(twoRegisters, 10, twoRegisters.size())})},
       modbustcp::kOk, "NO ERR", true, {}, {300, 1}},
      {"Length254IsRead", readCoils(0, 2008), {answer({frame(1, unit, 1, longCoilReply)})}, modbustcp::kOk,
       "NO ERR", true, {}, {0, 0, 0, 0, 0, 0, 0, 1, 1, 0}},
      {"Length255IsRefused", readCoils(0, 2016), {answer({tooLong})}, modbustcp::kBadConnection, "BAD CONNECTION",
       false},
      {"IllegalAddress", readHolding(0, 2), {answer({frame(1, unit, 0x83, {0x02})})}, modbustcp::kExceptionReply,
       "2 Illegal Address", true},
      {"IllegalAddressOnDiscreteInputs",
       [](modbustcp& c, Values& out) {
         std::vector<uint8_t> bits(4, 0xAA);
         const int result = c.modbus_read_input_bits(0, 4, bits.data());
         // Checked here because the test body only looks at out, which this call does not fill.
         EXPECT_EQ(bits, std::vector<uint8_t>(4, 0xAA));
         (void)out;
         return result;
       },
       {answer({frame(1, unit, 0x82, {0x02})})}, modbustcp::kExceptionReply, "2 Illegal Address", true},
      {"ExceptionToRegisterWrite", [](modbustcp& c, Values&) { return c.modbus_write_register(1, 5); },
       {answer({frame(1, unit, 0x86, {0x01})})}, modbustcp::kExceptionReply, "1 Illegal Function", true},
      {"ExceptionCode9IsUnknown", readHolding(0, 2), {answer({frame(1, unit, 0x83, {0x09})})},
       modbustcp::kExceptionReply, "UNK", true},
      {"OtherUnitIsAccepted", readHolding(0, 2), {answer({frame(1, 7, 3, registers({300, 1}))})}, modbustcp::kOk,
       "NO ERR", true, {}, {300, 1}},
      {"WrongFunctionCode", readHolding(0, 2), {answer({frame(1, unit, 4, registers({300, 1}))})},
       modbustcp::kBadConnection, "BAD CONNECTION", false},
      {"WrongTransaction", readHolding(0, 2), {answer({frame(2, unit, 3, registers({300, 1}))})},
       modbustcp::kBadConnection, "BAD CONNECTION", false},
      {"ShortByteCount", readHolding(0, 2), {answer({frame(1, unit, 3, registers({300}))})},
       modbustcp::kBadConnection, "BAD CONNECTION", false},
      {"LongExceptionReply", readHolding(0, 2), {answer({frame(1, unit, 0x83, {0x02, 0x00})})},
       modbustcp::kBadConnection, "BAD CONNECTION", false},
      {"EmptyReply", readHolding(0, 2), {answer({{0x00, 0x01, 0x00, 0x00, 0x00, 0x00}})}, modbustcp::kBadConnection,
       "BAD CONNECTION", false},
      {"PeerClosesMidReply", readHolding(0, 2), {answer({slice(twoRegisters, 0, 8)}, true)},
       modbustcp::kBadConnection, "BAD CONNECTION", false},
      {"PeerClosedBeforeOurWrite", [](modbustcp& c, Values&) { return c.modbus_write_register(1, 5); },
       {RawPeer::Step{false, {}, true}}, modbustcp::kBadConnection, "BAD CONNECTION", false, {}, {}, nullptr, true},
  };
}

class FrameTest : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, ReplyGivesResultAndLinkState) {
  const FrameCase& c = GetParam();
  RawPeer peer;
  modbustcp client;
  client.ip = "127.0.0.1";
  client.port = peer.port();
  // Each chunk reaches the client on its own: the next is sent only once
  // the client has read everything before it.
  peer.setChunkGate([&client] {
    int pending = 0;
    const int fd = client.socket_handle.handle();
    // FIONREAD reports how many bytes wait unread in the client's socket. Once the client has
    // closed there is no descriptor to ask, and the gate opens so the peer is not held up with
    // chunks left over.
    return fd < 0 || (::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0);
  });
  peer.serve(c.steps);
  if (c.prepare) c.prepare(client);
  ASSERT_TRUE(client.modbus_connect());
  if (c.waitForPeer) {
    // The close has to come before the write, otherwise the case would test a peer that leaves
    // while the client waits for its reply.
    ASSERT_TRUE(qlm_test::waitUntil([&] { return peer.done(); }));
  }

  // Longer than the largest quantity in the table, 2016 coils, since the calls write without
  // knowing the size of the buffer.
  Values values(2100, kUntouched);
  const int result = c.call(client, values);

  EXPECT_EQ(result, c.result);
  EXPECT_EQ(client.error_message, c.message);
  EXPECT_EQ(client.has_error, c.result != modbustcp::kOk);
  EXPECT_EQ(client.connected.load(), c.linkKept);
  EXPECT_EQ(client.socket_handle.isOpen(), c.linkKept);
  if (!c.request.empty()) {
    ASSERT_TRUE(qlm_test::waitUntil([&] { return !peer.requests().empty(); }));
    EXPECT_EQ(peer.requests().front(), c.request);
  }
  // An empty list means the first ten entries must still be kUntouched. Otherwise only as many
  // entries as the row lists are compared, so the 2008-coil read checks ten.
  const Values expected = c.values.empty() ? Values(c.values.size() + 10, kUntouched) : c.values;
  EXPECT_EQ(Values(values.begin(), values.begin() + expected.size()), expected);
  // A closed link is closed on the wire too, unless the peer closed first.
  if (!c.linkKept && !c.steps.back().close) {
    EXPECT_TRUE(qlm_test::waitUntil([&] { return peer.clientClosed(); }));
  }
}

// The row name becomes part of the test name, where GoogleTest allows only letters, digits and
// underscores and no duplicates.
INSTANTIATE_TEST_SUITE_P(Modbus, FrameTest, testing::ValuesIn(frameCases()),
                         [](const testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(ModbusFrames, ExceptionCodeIsKeptUntilTheNextReply) {
  RawPeer peer;
  // The counter moves on after an exception too, so the second reply has to carry 2.
  peer.serve({answer({frame(1, 1, 0x83, {0x02})}), answer({frame(2, 1, 3, registers({300}))})});
  modbustcp client;
  client.ip = "127.0.0.1";
  client.port = peer.port();
  ASSERT_TRUE(client.modbus_connect());
  uint16_t value = kUntouched;
  EXPECT_EQ(client.modbus_read_holding_registers(0, 1, &value), modbustcp::kExceptionReply);
  EXPECT_EQ(client.exception_code, 2);
  EXPECT_EQ(value, kUntouched);
  EXPECT_EQ(client.modbus_read_holding_registers(0, 1, &value), modbustcp::kOk);
  EXPECT_EQ(client.exception_code, 0);
  EXPECT_EQ(value, 300);
}

TEST(ModbusFrames, RefusedReplyLengthIsLogged) {
  qlm_test::LogCapture log;
  RawPeer peer;
  peer.serve({answer({frame(1, 1, 1, Bytes(253, 0))})});
  modbustcp client;
  client.ip = "127.0.0.1";
  client.port = peer.port();
  ASSERT_TRUE(client.modbus_connect());
  std::vector<uint8_t> bits(2016);
  EXPECT_EQ(client.modbus_read_coils(0, 2016, bits.data()), modbustcp::kBadConnection);
  // The whole info list is compared, so any further info line from connecting or reading fails the
  // test.
  EXPECT_EQ(log.messages(boost::log::trivial::info), std::vector<std::string>{"modbusPkgBodyLen = 255"});
}

TEST(ModbusFrames, TransactionIdentifierStartsAt1AndWrapsTo0) {
  RawPeer peer;
  peer.serve({answer({frame(1, 1, 6, {0, 1, 0, 5})}), answer({frame(0xFFFF, 1, 6, {0, 1, 0, 5})}),
              answer({frame(0, 1, 6, {0, 1, 0, 5})})});
  modbustcp client;
  client.ip = "127.0.0.1";
  client.port = peer.port();
  ASSERT_TRUE(client.modbus_connect());
  EXPECT_EQ(client.modbus_write_register(1, 5), modbustcp::kOk);
  // The field holds the number of the next request, so this one goes out as 0xFFFF and the one
  // after wraps to 0, which is used like any other number.
  client.transaction_id = 0xFFFF;
  EXPECT_EQ(client.modbus_write_register(1, 5), modbustcp::kOk);
  EXPECT_EQ(client.modbus_write_register(1, 5), modbustcp::kOk);

  const std::vector<Bytes> requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(slice(requests[0], 0, 2), (Bytes{0x00, 0x01}));
  EXPECT_EQ(slice(requests[1], 0, 2), (Bytes{0xFF, 0xFF}));
  EXPECT_EQ(slice(requests[2], 0, 2), (Bytes{0x00, 0x00}));
}

TEST(ModbusFrames, DestroyingTheClientClosesItsConnection) {
  RawPeer peer;
  peer.serve({});
  {
    modbustcp client;
    client.ip = "127.0.0.1";
    client.port = peer.port();
    ASSERT_TRUE(client.modbus_connect());
    // Let the peer finish its empty script first, so that the close seen below is the one from the
    // client's destructor.
    ASSERT_TRUE(qlm_test::waitUntil([&] { return peer.done(); }));
  }
  EXPECT_TRUE(qlm_test::waitUntil([&] { return peer.clientClosed(); }));
}

}  // namespace
