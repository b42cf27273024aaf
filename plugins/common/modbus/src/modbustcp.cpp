// The Modbus TCP master shared by the device plug-ins (see modbustcp.h).
//
// Frame: transaction identifier (2 bytes), protocol identifier 0 (2), length
// of what follows (2), unit identifier (1), function code (1), then the
// body; every multi-byte field high byte first. A reply is read as its
// 6-byte head and then exactly the length the head announces (at most 254).
#include "modbus/modbustcp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils/logger/logger.h"

namespace {

// Turns each public operation into one request and one checked reply. The reads pass through read
// and checkRequest, the multiple writes through checkRequest alone, and the single writes test the
// link themselves; all then meet in exchange, which builds the frame, sends it, receives the
// answer and matches it to the request. Values are unpacked only after exchange returns kOk. The
// set_ methods at the end record the outcome and supply the return code, and set_bad_con also
// drops the link, so later operations fail before sending until modbus_connect succeeds.
constexpr uint8_t kReadCoils = 1;
constexpr uint8_t kReadInputBits = 2;
constexpr uint8_t kReadHoldingRegisters = 3;
constexpr uint8_t kReadInputRegisters = 4;
constexpr uint8_t kWriteCoil = 5;
constexpr uint8_t kWriteRegister = 6;
constexpr uint8_t kWriteCoils = 15;
constexpr uint8_t kWriteRegisters = 16;
// Set in the function code of an exception reply: a refused read with code 3 comes back as 0x83.
constexpr uint8_t kExceptionFlag = 0x80;
constexpr uint16_t kCoilOn = 0xFF00;

constexpr const char* kConnectTag = "ModbusTCP";

void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value & 0xFF);
}

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

}  // namespace

// Sized for the head plus the longest body modbus_receive accepts, 6 + 254 = 260 bytes. exchange
// sets length only once a whole reply has arrived.
struct modbustcp::Reply {
  uint8_t bytes[kReplyHeadBytes + kMaxReplyBodyBytes] = {};
  size_t length = 0;
};

modbustcp::modbustcp() : modbustcp(Options()) {}

modbustcp::modbustcp(Options options) : options_(std::move(options)) {}

modbustcp::~modbustcp() { socket_handle.close(); }

bool modbustcp::modbus_connect() {
  // port is an int, so the range is tested before the cast below; 65537 would otherwise turn into
  // port 1. This early return leaves the socket and `connected` as they were.
  if (ip.empty() || port <= 0 || port > 0xFFFF) {
    if (options_.logLines) {
      QLM_LOG_WITH(options_.plugin, error, qlm::formatLogArgs(kConnectTag, "modbustcp::modbus_connect", ip, port));
    }
    return false;
  }
  std::string reason;
  const auto result = socket_handle.open(ip, static_cast<uint16_t>(port), reason);
  connected = result == qlm::net::TcpConnection::OpenResult::Ok;
  if (!connected && options_.logLines) {
    const char* step = result == qlm::net::TcpConnection::OpenResult::NoSocket ? "INVALID_SOCKET" : "connect";
    QLM_LOG_WITH(options_.plugin, error, qlm::formatLogArgs(kConnectTag, "modbustcp::modbus_connect", step, reason));
  }
  return connected;
}

// Both steps belong together: closing socket_handle alone would leave `connected` true, and the
// operations would go on trying to send. Calling it again has no further effect, as the handle is
// already -1.
void modbustcp::closeSocket() {
  socket_handle.close();
  connected = false;
}

int modbustcp::modbus_read_coils(uint16_t address, uint16_t amount, uint8_t* buffer) {
  return readBits(kReadCoils, address, amount, buffer);
}

int modbustcp::modbus_read_input_bits(uint16_t address, uint16_t amount, uint8_t* buffer) {
  return readBits(kReadInputBits, address, amount, buffer);
}

int modbustcp::modbus_read_holding_registers(uint16_t address, uint16_t amount, uint16_t* buffer) {
  return readRegisters(kReadHoldingRegisters, address, amount, buffer);
}

int modbustcp::modbus_read_input_registers(uint16_t address, uint16_t amount, uint16_t* buffer) {
  return readRegisters(kReadInputRegisters, address, amount, buffer);
}

// The log line comes before the link check, so a write attempted without a connection is logged
// too. No size check is needed because the amount is fixed at 1.
int modbustcp::modbus_write_coil(uint16_t address, bool to_write) {
  if (options_.logLines) QLM_LOG_WITH(options_.plugin, info, qlm::formatLogArgs("Modbus", "Write", "Coil", address, to_write));
  if (!connected) return set_bad_con();
  const uint16_t value = to_write ? kCoilOn : 0;
  Reply reply;
  return exchange(kWriteCoil, address, 1, &value, Shape::Echo, reply);
}

int modbustcp::modbus_write_register(uint16_t address, uint16_t value) {
  if (options_.logLines) {
    QLM_LOG_WITH(options_.plugin, info, qlm::formatLogArgs("Modbus", "Write", "Register", address, value));
  }
  if (!connected) return set_bad_con();
  Reply reply;
  return exchange(kWriteRegister, address, 1, &value, Shape::Echo, reply);
}

int modbustcp::modbus_write_coils(uint16_t address, uint16_t amount, const uint8_t* values) {
  // Must come before the loop below, which would run past the end of coils for more than 1968
  // values.
  const int allowed = checkRequest(amount, kMaxWriteCoils);
  if (allowed != kOk) return allowed;
  uint16_t coils[kMaxWriteCoils];
  // Reduced to 0 or 1 because buildRequest keeps only the lowest bit; a caller's 2 would otherwise
  // switch the coil off.
  for (uint16_t i = 0; i < amount; ++i) coils[i] = values[i] ? 1 : 0;
  Reply reply;
  return exchange(kWriteCoils, address, amount, coils, Shape::Echo, reply);
}

int modbustcp::modbus_write_registers(uint16_t address, uint16_t amount, const uint16_t* values) {
  const int allowed = checkRequest(amount, kMaxWriteRegisters);
  if (allowed != kOk) return allowed;
  Reply reply;
  return exchange(kWriteRegisters, address, amount, values, Shape::Echo, reply);
}

int modbustcp::readBits(uint8_t function, uint16_t address, uint16_t amount, uint8_t* buffer) {
  Reply reply;
  const int result = read(function, address, amount, kMaxReadBits, Shape::Bits, reply);
  if (result == kOk) {
    // Data starts at index 9, after the head, unit, function and byte count, with the lowest bit
    // first: bit 10 is found in byte 10 at position 2.
    for (uint16_t i = 0; i < amount; ++i) buffer[i] = (reply.bytes[9 + i / 8] >> (i % 8)) & 1;
  }
  return result;
}

int modbustcp::readRegisters(uint8_t function, uint16_t address, uint16_t amount, uint16_t* buffer) {
  Reply reply;
  const int result = read(function, address, amount, kMaxReadRegisters, Shape::Registers, reply);
  if (result == kOk) {
    // Two bytes per register from index 9: register 2 is read from bytes 13 and 14.
    for (uint16_t i = 0; i < amount; ++i) buffer[i] = get16(reply.bytes + 9 + 2 * i);
  }
  return result;
}

int modbustcp::read(uint8_t function, uint16_t address, uint16_t amount, uint16_t limit, Shape shape, Reply& reply) {
  const int allowed = checkRequest(amount, limit);
  if (allowed != kOk) return allowed;
  // A read carries no values, and buildRequest does not touch the pointer for the read codes.
  return exchange(function, address, amount, nullptr, shape, reply);
}

int modbustcp::checkRequest(uint16_t amount, uint16_t limit) {
  // An unconnected client reports the link first, whatever the request.
  if (!connected) return set_bad_con();
  if (amount > limit) return set_bad_input();
  return kOk;
}

int modbustcp::exchange(uint8_t function, uint16_t address, uint16_t amount, const uint16_t* values, Shape shape,
                        Reply& reply) {
  // The largest permitted writes fit: 1968 coils need 13 + 246 = 259 bytes, and so do 123
  // registers. Raising either limit means enlarging this array.
  uint8_t frame[kReplyHeadBytes + kMaxReplyBodyBytes];
  const size_t length = buildRequest(function, address, amount, values, frame);
  // Taken from the frame because modbus_send advances transaction_id before the reply is compared.
  sentTransaction_ = get16(frame);
  // Cleared before sending, so that after a failed send the diagnosis does not show the head of an
  // earlier reply.
  std::memset(reply_head, 0, sizeof reply_head);
  reply_length = 0;
  if (modbus_send(frame, length) < 0) return set_bad_con();
  const int received = modbus_receive(reply.bytes);
  if (received < 0) return set_bad_con();
  reply.length = static_cast<size_t>(received);

  const uint8_t* r = reply.bytes;
  const bool answersRequest = reply.length >= 8 && get16(r) == sentTransaction_;
  // An exception reply is exactly 9 bytes: head, unit, flagged function and code. It has been read
  // to its end, so the stream is still at a frame boundary and the link can stay open.
  if (answersRequest && r[7] == (function | kExceptionFlag) && reply.length == 9) return set_exception(r[8]);
  if (!answersRequest || !fitsRequest(r, reply.length, function, amount, shape)) {
    // A reply to something else, or short or stale data: the stream cannot
    // be trusted any more, so the link is closed and opened again later.
    QLM_LOG_WITH(options_.plugin, warning,
                 qlm::formatLogArgs(kConnectTag, "reply does not answer the request", "function", function,
                                    "transaction", sentTransaction_, "reply transaction",
                                    reply.length >= 2 ? get16(r) : 0, "reply function",
                                    reply.length >= 8 ? r[7] : 0, "reply length", reply.length));
    return set_bad_con();
  }
  set_no_error();
  return kOk;
}

size_t modbustcp::buildRequest(uint8_t function, uint16_t address, uint16_t amount, const uint16_t* values,
                               uint8_t* frame) const {
  // Only the low 16 bits travel, so the identifier after 65535 is 0.
  put16(frame, static_cast<uint16_t>(transaction_id & 0xFFFF));
  put16(frame + 2, 0);
  frame[6] = static_cast<uint8_t>(slave_id & 0xFF);
  frame[7] = function;
  put16(frame + 8, address);
  size_t length = 12;
  switch (function) {
    case kWriteCoil:
    case kWriteRegister:
      put16(frame + 10, values[0]);
      break;
    case kWriteCoils: {
      // Rounds up to whole bytes: 10 coils take 2 bytes, and the limit of 1968 takes 246, which
      // still fits the one-byte count.
      const uint8_t bytes = static_cast<uint8_t>((amount + 7) / 8);
      put16(frame + 10, amount);
      frame[12] = bytes;
      // The caller's frame is not initialised and the next loop only sets bits, so stale bits
      // would switch on coils nobody asked for.
      for (uint8_t b = 0; b < bytes; ++b) frame[13 + b] = 0;
      for (uint16_t i = 0; i < amount; ++i) frame[13 + i / 8] |= static_cast<uint8_t>((values[i] & 1) << (i % 8));
      length = 13 + bytes;
      break;
    }
    case kWriteRegisters:
      put16(frame + 10, amount);
      frame[12] = static_cast<uint8_t>(2 * amount);
      for (uint16_t i = 0; i < amount; ++i) put16(frame + 13 + 2 * i, values[i]);
      length = 13 + 2 * static_cast<size_t>(amount);
      break;
    default:  // the reads
      put16(frame + 10, amount);
      break;
  }
  // Written last because the size depends on the function. It counts from the unit identifier on,
  // so a 12-byte read request announces 6.
  put16(frame + 4, static_cast<uint16_t>(length - kReplyHeadBytes));
  return length;
}

int modbustcp::modbus_send(const uint8_t* frame, size_t length) {
  // The counter moves on before the send: the frame already carries it.
  ++transaction_id;
  return socket_handle.sendAll(frame, length) < 0 ? -1 : static_cast<int>(length);
}

int modbustcp::modbus_receive(uint8_t* reply) {
  if (socket_handle.receiveExact(reply, kReplyHeadBytes) < 0) return -1;
  // Kept before the length is judged, so that a refused or unfinished reply still leaves its head
  // for the diagnosis.
  std::memcpy(reply_head, reply, kReplyHeadBytes);
  reply_length = kReplyHeadBytes;
  const size_t body = get16(reply + 4);
  // The announced length comes from the peer and must be checked before the body is received, or
  // it could overrun the buffer. The body of a refused reply stays unread, and exchange then
  // closes the link.
  if (body > kMaxReplyBodyBytes) {
    QLM_LOG_WITH(options_.plugin, info, "modbusPkgBodyLen = " + std::to_string(body));
    return -1;
  }
  // A body of 0 skips the receive and yields a reply of 6 bytes, which exchange rejects as too
  // short.
  if (body > 0 && socket_handle.receiveExact(reply + kReplyHeadBytes, body) < 0) return -1;
  reply_length = kReplyHeadBytes + body;
  std::memcpy(reply_head, reply, std::min(reply_length, kReplyHeadShown));
  return static_cast<int>(reply_length);
}

// Reads reply[7], so exchange first makes sure that at least 8 bytes came.
bool modbustcp::fitsRequest(const uint8_t* reply, size_t length, uint8_t function, uint16_t amount, Shape shape) {
  if (reply[7] != function) return false;
  switch (shape) {
    case Shape::Echo:
      return length == 12;
    case Shape::Bits:
    case Shape::Registers: {
      // The byte count must agree with both the request and the reply's length: 10 bits need 2
      // data bytes, so the reply must be 11 bytes long with a count of 2.
      const size_t bytes = shape == Shape::Bits ? (amount + 7u) / 8u : 2u * amount;
      return length == 9 + bytes && reply[8] == bytes;
    }
  }
  return false;
}

std::string modbustcp::exceptionText(uint8_t code) {
  switch (code) {
    case 1: return "1 Illegal Function";
    case 2: return "2 Illegal Address";
    case 3: return "3 Illegal Value";
    case 4: return "4 Server Failure";
    case 5: return "5 Acknowledge";
    case 6: return "6 Server Busy";
    case 7: return "7 Negative Acknowledge";
    case 8: return "8 Memory Parity Problem";
    case 10: return "10 Gateway Path Unavailable";
    case 11: return "11 Gateway Target Device Failed to Respond";
    default: return "UNK";
  }
}

int modbustcp::set_bad_con() {
  has_error = true;
  error_message = kBadConnectionText;
  exception_code = 0;
  closeSocket();
  return kBadConnection;
}

// Nothing was sent, so the stream is still in step; whether the link closes anyway is decided by
// the option alone.
int modbustcp::set_bad_input() {
  has_error = true;
  error_message = kBadInputText;
  exception_code = 0;
  if (options_.closeOnRefusedInput) closeSocket();
  return kBadInput;
}

int modbustcp::set_exception(uint8_t code) {
  has_error = true;
  error_message = exceptionText(code);
  exception_code = code;
  return kExceptionReply;
}

void modbustcp::set_no_error() {
  has_error = false;
  error_message = kNoError;
  exception_code = 0;
}
