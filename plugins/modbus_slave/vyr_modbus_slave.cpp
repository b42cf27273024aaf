// The Modbus TCP slave: listener, request serving and the block-group
// exchange with the dispatcher (see vyr_modbus_slave.h).
#include "vyr_modbus_slave.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/logger/logger.h"
#include "vyr/dispatcher_status.pb.h"

namespace asio = boost::asio;
using BlockGroups = qlm::protocol::vyr::Message_BlockGroupStatusList;

namespace {

// Both delays are spent on the run thread, so requests from other connections wait too.
constexpr std::chrono::milliseconds kReadStatusDelay(300);
constexpr std::chrono::milliseconds kRequestDelay(200);
constexpr std::chrono::milliseconds kAcceptRetry(100);

// Largest quantities a request may carry.
constexpr uint32_t kMaxReadBits = 2000;
// 125 registers take 250 data bytes, so the byte count still fits in its single byte.
constexpr uint32_t kMaxReadRegisters = 125;
// 1968 coils are 246 data bytes; with the 13 bytes before them the frame has 259, within the 260
// of the connection's buffer. 123 registers come to the same size.
constexpr uint32_t kMaxWriteCoils = 1968;
constexpr uint32_t kMaxWriteRegisters = 123;

const char* const kDispatcher = "VyrDispatcher";
const char* const kAcquireService = "getBlockGroup";
const char* const kReleaseService = "releaseBlockGroup";

// Reads a 16-bit value, high byte first, and gives 0 when the frame ends before it. A frame of 8
// bytes holds only the function code, so its start and quantity read as 0 rather than from
// leftover buffer content.
uint16_t field(const uint8_t* frame, size_t size, size_t at) {
  return size > at + 1 ? static_cast<uint16_t>((frame[at] << 8) | frame[at + 1]) : 0;
}

// A reply frame: the request's transaction and unit, then `pdu`.
std::vector<uint8_t> replyFrame(const uint8_t* request, const std::vector<uint8_t>& pdu) {
  // The length counts the unit identifier as well as the PDU. The protocol bytes 2 and 3 keep the
  // 0 they were filled with.
  const size_t length = pdu.size() + 1;
  std::vector<uint8_t> frame(6 + length, 0);
  frame[0] = request[0];
  frame[1] = request[1];
  frame[4] = static_cast<uint8_t>(length >> 8);
  frame[5] = static_cast<uint8_t>(length & 0xFF);
  frame[6] = request[6];
  std::copy(pdu.begin(), pdu.end(), frame.begin() + 7);
  return frame;
}

// The function code comes back with its top bit set: a refused function 3 answers 0x83 and then
// the exception code.
std::vector<uint8_t> exceptionReply(const uint8_t* request, uint8_t code) {
  return replyFrame(request, {static_cast<uint8_t>(request[7] | 0x80), code});
}

// Function codes 1 and 2: the elements packed as bits, least significant
// first.
std::vector<uint8_t> bitsReply(const uint8_t* request, const uint8_t* table, uint16_t start, uint16_t amount) {
  // Rounds up to whole bytes: 10 coils need (10 + 7) / 8 = 2. With only coils 0 and 9 set, k = 9
  // lands in the second byte at bit 1, giving 0x01 0x02. The caller must have checked that start +
  // amount stays within the table.
  const size_t bytes = (amount + 7u) / 8u;
  std::vector<uint8_t> pdu(2 + bytes, 0);
  pdu[0] = request[7];
  pdu[1] = static_cast<uint8_t>(bytes);
  for (size_t k = 0; k < amount; ++k) {
    if (table[start + k]) pdu[2 + k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return replyFrame(request, pdu);
}

// Function codes 3 and 4: the registers, high byte first.
std::vector<uint8_t> registersReply(const uint8_t* request, const uint16_t* table, uint16_t start, uint16_t amount) {
  // The cast loses nothing as long as the caller has limited amount to 125. It must also have
  // checked the range, since the table is read without a bound here.
  std::vector<uint8_t> pdu{request[7], static_cast<uint8_t>(2 * amount)};
  for (size_t k = 0; k < amount; ++k) {
    pdu.push_back(static_cast<uint8_t>(table[start + k] >> 8));
    pdu.push_back(static_cast<uint8_t>(table[start + k] & 0xFF));
  }
  return replyFrame(request, pdu);
}

// Writes: the function code, start and quantity (or value) as received.
std::vector<uint8_t> echoReply(const uint8_t* request) {
  // Needs a frame of at least 12 bytes; the write cases check the PDU size before they come here.
  return replyFrame(request, {request[7], request[8], request[9], request[10], request[11]});
}

// A block-group name of decimal digits only, as a register index (its
// number modulo 65536); false for any other name or one beyond 32 bits.
bool groupRegister(const std::string& name, uint32_t& index) {
  if (name.empty()) return false;
  int64_t value = 0;
  for (const char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + (c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the name is.
    // "65540" passes and becomes 65540 % 65536 = 4, while "4294967300" is refused.
    if (value > INT32_MAX) return false;
  }
  index = static_cast<uint32_t>(value) % 65536u;
  return true;
}

// Whether a block-group name begins with the decimal number `number`
// (leading white space skipped, an optional sign, anything after the
// digits ignored).
bool namesNumber(const std::string& name, int64_t number) {
  size_t at = 0;
  while (at < name.size() && std::isspace(static_cast<unsigned char>(name[at]))) ++at;
  bool negative = false;
  // The sign is consumed in the same step that records it, so `at` then stands on the first digit.
  if (at < name.size() && (name[at] == '+' || name[at] == '-')) negative = name[at++] == '-';
  if (at == name.size() || !std::isdigit(static_cast<unsigned char>(name[at]))) return false;
  int64_t value = 0;
  for (; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])); ++at) {
    value = value * 10 + (name[at] - '0');
    if (value > INT32_MAX) return false;  // far beyond any register
  }
  // "12", " +12" and "12abc" all match 12; "ab12" was refused above for having no leading digit.
  return (negative ? -value : value) == number;
}

}  // namespace

VyrModbusSlave::VyrModbusSlave() : acceptor_(io_), peer_(io_), acceptRetry_(io_) {}

// May run while run() is active on another thread, and returns only once that has finished, since
// run() uses the members until its end. If run() has not begun, stopping_ makes it return at once.
VyrModbusSlave::~VyrModbusSlave() {
  std::unique_lock<std::mutex> lock(runMutex_);
  stopping_ = true;
  // Ends a delay in waitFor(); without it the stop would take as long as the rest of that delay.
  runChanged_.notify_all();
  io_.stop();
  // Waiting gives up runMutex_, which run() needs in order to clear running_.
  runChanged_.wait(lock, [this] { return !running_; });
}

void VyrModbusSlave::loadFromConfigFile() {
  QLM_LOG_RAW(info, "VyrModbusSlave::loadFromConfigFile()");
  // The range lets initModbus() narrow the value to 16 bits without loss. Port 0 lets the system
  // choose a free port, which boundPort_ then shows.
  loadParam(Port, "Port", kDefaultPort, 0u, 65535u, qlm::param_group::NETWORK, "Modbus TCP 从站监听端口（重启有效）",
            true);
}

void VyrModbusSlave::setSubscriberCallBack() {
  QLM_LOG_RAW(info, "VyrModbusSlave::setSubscriberCallBack()");
  // No callback is given: the latest status is fetched with getSubscriberData() when a request
  // needs it.
  setTopicCallBack<BlockGroups>();
  setInitialized(true);
}

void VyrModbusSlave::run() {
  QLM_LOG_RAW(info, " VyrModbusSlave::run()");
  {
    std::lock_guard<std::mutex> lock(runMutex_);
    // Tested under the same lock as the destructor's stopping_, so a run either is seen by the
    // destructor or does not start. A second concurrent call returns without touching the
    // listener.
    if (stopping_ || running_) return;
    running_ = true;
  }
  if (initModbus()) {
    acceptNext();
    for (;;) {
      try {
        // An exception from a handler leaves io_.run() without stopping the context, so it can
        // simply be entered again and the remaining connections are served on.
        io_.run();
        break;  // stopped
      } catch (const std::exception& e) {
        QLM_LOG(error, "ModbusSlave", "RunFailure", e.what());
      } catch (...) {
        QLM_LOG(error, "ModbusSlave", "RunFailure", "unknown exception");
      }
    }
  }
  std::lock_guard<std::mutex> lock(runMutex_);
  // Reached after a failed initModbus() too, so the destructor does not wait for a run that has
  // ended.
  running_ = false;
  runChanged_.notify_all();
}

// Opens, binds and listens in that order. Each failure is logged before close(ec) overwrites the
// error, and leaves run() with nothing to serve.
bool VyrModbusSlave::initModbus() {
  const uint32_t port = Port.get();
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  boost::system::error_code ec;
  if (acceptor_.open(endpoint.protocol(), ec)) {
    QLM_LOG_RAW(error, "create socket error: " + ec.message());
    return false;
  }
  // Lets a restarted slave bind its port while old connections still linger in the TCP stack. A
  // failure here is not fatal; bind() reports whatever matters.
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor_.bind(endpoint, ec)) {
    QLM_LOG_RAW(error, "bind error: port " + std::to_string(port) + ": " + ec.message());
    acceptor_.close(ec);
    return false;
  }
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
    QLM_LOG_RAW(error, "listen error: port " + std::to_string(port) + ": " + ec.message());
    acceptor_.close(ec);
    return false;
  }
  // Stays 0 until the listener is ready, so other threads can wait for it to change.
  boundPort_ = acceptor_.local_endpoint(ec).port();
  QLM_LOG_RAW(info, "initModbus ok, listening on 0.0.0.0:" + std::to_string(boundPort_.load()));
  return true;
}

void VyrModbusSlave::acceptNext() {
  // One accept is pending at a time, because each writes into the same peer_. The handler ends by
  // queuing the next one, directly or after the retry delay.
  acceptor_.async_accept(peer_, [this](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later rather
      // than at once and for ever.
      QLM_LOG(error, "ModbusSlave", "AcceptFailure", ec.value());
      acceptRetry_.expires_after(kAcceptRetry);
      acceptRetry_.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) acceptNext();
      });
      return;
    }
    boost::system::error_code ignored;
    const auto remote = peer_.remote_endpoint(ignored);
    const std::string address = remote.address().to_string() + ":" + std::to_string(remote.port());
    size_t slot = 0;
    // The slot is taken before the connection exists and is given back through connectionClosed().
    if (takeSlot(slot)) {
      QLM_LOG_RAW(info, "ModbusSlave.GotConnection " + address);
      SlaveConnection::Handler& handler = *this;
      // No pointer is kept here: the connection lives on through its own pending reads and writes.
      std::make_shared<SlaveConnection>(std::move(peer_), slot, handler)->start();
    } else {
      QLM_LOG(warning, "ModbusSlave", "ClientRefused", address, kMaxClients);
      peer_.close(ignored);
    }
    // The old socket was moved away or closed; the next accept needs a fresh one on the same
    // io_context.
    peer_ = asio::ip::tcp::socket(io_);
    acceptNext();
  });
}

// Takes the lowest free slot before growing the list, so the list's size is the largest number of
// clients held at once and ClientCnt is logged only when that rises. There is no lock, as slots
// change only in handlers on the run thread.
bool VyrModbusSlave::takeSlot(size_t& slot) {
  for (slot = 0; slot < clientSlots_.size(); ++slot) {
    if (!clientSlots_[slot]) {
      clientSlots_[slot] = true;
      return true;
    }
  }
  if (clientSlots_.size() >= kMaxClients) return false;
  clientSlots_.push_back(true);
  QLM_LOG(info, "ModbusSlave", "ClientCnt", clientSlots_.size());
  return true;
}

void VyrModbusSlave::connectionClosed(size_t slot) {
  if (slot < clientSlots_.size()) clientSlots_[slot] = false;
}

// Needs at least 8 bytes, which the connection's minimum length of 2 guarantees. For functions 5
// and 6 the printed amount is the value to be written.
void VyrModbusSlave::printInfo(const uint8_t* frame, size_t size) const {
  const uint16_t start = field(frame, size, 8);
  const uint16_t amount = field(frame, size, 10);
  QLM_LOG_RAW(info, "msg_Id = " + std::to_string(field(frame, size, 0)) + " amount = " + std::to_string(amount) +
                        " slaverId = " + std::to_string(frame[6]) + " funCode = " + std::to_string(frame[7]) +
                        " startAddress = " + std::to_string(start) +
                        " registerEnd = " + std::to_string(uint32_t{start} + amount));
}

SlaveConnection::Reply VyrModbusSlave::handleRequest(const uint8_t* frame, size_t size) {
  printInfo(frame, size);
  const uint8_t function = frame[7];
  const size_t pdu = size - 7;  // function code and data
  const uint16_t start = field(frame, size, 8);
  const uint16_t amount = field(frame, size, 10);
  // Widened to 32 bits because a 16-bit sum could wrap and pass the range check.
  const uint32_t end = uint32_t{start} + amount;  // one past the last element
  const uint8_t byteCount = size > 12 ? frame[12] : 0;

  // Checks in the order a Modbus slave makes them: the function, the
  // quantity and frame, then the range.
  const auto check = [&](uint32_t limit, size_t expectedPdu) -> uint8_t {
    // The exact size match is what lets the write cases index the data without further checks. Ten
    // coils need a PDU of 6 + 2 = 8 bytes.
    if (pdu != expectedPdu || amount == 0 || amount > limit) return kIllegalValue;
    // Start 498 with 2 elements ends at 500 and is accepted; start 495 with 10 ends at 505 and is
    // refused.
    return end > kTableSize ? kIllegalAddress : 0;
  };
  const auto refuse = [&](uint8_t code) {
    QLM_LOG(warning, "ModbusSlave", "ExceptionReply", unsigned{function}, unsigned{code}, start, amount);
    return SlaveConnection::Reply{exceptionReply(frame, code), {}};
  };
  const auto replied = [](std::vector<uint8_t> bytes, const char* line, std::function<void()> then = {}) {
    return SlaveConnection::Reply{std::move(bytes), [line, then = std::move(then)] {
                                    QLM_LOG_RAW(info, line);
                                    if (then) then();
                                  }};
  };

  switch (function) {
    case 1:
    case 2: {
      if (const uint8_t code = check(kMaxReadBits, 5)) return refuse(code);
      const uint8_t* table = function == 1 ? coils.data() : discreteInputs.data();
      return replied(bitsReply(frame, table, start, amount),
                     function == 1 ? "read coils reply ok" : "read inputbit reply ok");
    }
    case 3:
    case 4: {
      if (const uint8_t code = check(kMaxReadRegisters, 5)) return refuse(code);
      if (function == 4) return replied(registersReply(frame, inputRegisters.data(), start, amount), "read input regs reply ok");
      // Must come before the reply is built, so that the registers carry the newest block-group
      // state. Function 4 returns above and avoids the delay.
      updateAreaStatus();
      return replied(registersReply(frame, holdingRegisters.data(), start, amount), "read reg reply ok");
    }
    case 5:
    case 6: {
      // For single writes the second field is a value, so 0 is valid and the shared quantity check
      // does not fit.
      if (pdu != 5) return refuse(kIllegalValue);
      if (start >= kTableSize) return refuse(kIllegalAddress);
      if (function == 5) {
        if (setCoil(start, amount != 0 ? 1 : 0)) QLM_LOG_RAW(info, "write coil ok");
        return replied(echoReply(frame), "write coil reply ok");
      }
      // Only stores the value; block-group requests arise from function 16 alone.
      setHoldRegisters(start, amount);
      return replied(echoReply(frame), "write reg reply ok");
    }
    case 15: {
      if (const uint8_t code = check(kMaxWriteCoils, 6u + (amount + 7u) / 8u)) return refuse(code);
      if (byteCount != (amount + 7u) / 8u) return refuse(kIllegalValue);
      for (uint32_t k = 0; k < amount; ++k) {
        // For k = 9 this takes bit 1 of frame[14], the reverse of the packing in bitsReply().
        const uint8_t bit = (frame[13 + k / 8] >> (k % 8)) & 1u;
        if (setCoil(start + k, bit)) QLM_LOG_RAW(info, "write coils ok");
      }
      return replied(echoReply(frame), "write coils reply ok");
    }
    case 16: {
      if (const uint8_t code = check(kMaxWriteRegisters, 6u + 2u * amount)) return refuse(code);
      if (byteCount != 2u * amount) return refuse(kIllegalValue);
      for (uint32_t k = 0; k < amount; ++k) {
        const uint16_t value = static_cast<uint16_t>((frame[13 + 2 * k] << 8) | frame[14 + 2 * k]);
        if (setHoldRegisters(start + k, value)) QLM_LOG_RAW(info, "write regs ok");
      }
      // The dispatcher is asked only after the reply has gone out, so the master does not wait for
      // the delay or the service calls. Its next request is read afterwards.
      return replied(echoReply(frame), "write regs reply ok", [this, start, amount] { setAreaStatus(start, amount); });
    }
    default:
      QLM_LOG_RAW(error, "funCode error");
      return refuse(kIllegalFunction);
  }
}

namespace {

// Stores one element of a table; false for an index from 500 on.
template <typename T, size_t N>
bool store(std::array<T, N>& table, uint32_t index, T value) {
  if (index >= N) return false;
  table[index] = value;
  return true;
}

}  // namespace

bool VyrModbusSlave::setCoil(uint32_t index, uint8_t value) {
  if (store(coils, index, value)) return true;
  QLM_LOG_RAW(error, "setCoil error");
  return false;
}

bool VyrModbusSlave::setHoldRegisters(uint32_t index, uint16_t value) {
  if (store(holdingRegisters, index, value)) return true;
  QLM_LOG_RAW(error, "setHoldRegisters error");
  return false;
}

bool VyrModbusSlave::waitFor(std::chrono::milliseconds period) {
  // The caller must not hold runMutex_. The predicate keeps a spurious wake-up from cutting the
  // delay short; the result is false only when the slave is stopping.
  std::unique_lock<std::mutex> lock(runMutex_);
  return !runChanged_.wait_for(lock, period, [this] { return stopping_; });
}

void VyrModbusSlave::updateAreaStatus() {
  // When stopping, the registers are left as they are and the read is answered from them.
  if (!waitFor(kReadStatusDelay)) return;
  BlockGroups groups;
  getSubscriberData(groups);
  QLM_LOG_RAW(info, "updatemez::lifts = " + std::to_string(groups.status_list_size()));
  for (const auto& group : groups.status_list()) {
    QLM_LOG_RAW(info, "area_name = " + group.name());
    QLM_LOG_RAW(info, std::string("status = ") + (group.status() ? "1" : "0"));
    QLM_LOG_RAW(info, "holder = " + group.holder());
    uint32_t index = 0;
    if (!groupRegister(group.name(), index)) {
      QLM_LOG_RAW(info, "is not dig");
      continue;
    }
    const bool heldByOne = group.holder() == "1";
    QLM_LOG_RAW(info, heldByOne ? "holder = 1" : "holder != 1");
    // A group "4" with status true gives registers 4 and 5 the values 1, 1 when held by "1", and
    // 0, 1 when held by "2". With status false both become 0.
    setHoldRegisters(index, heldByOne && group.status() ? 1 : 0);
    // Neighbouring numbers share a register: "5" after "4" overwrites register 5, so the later
    // group in the list wins. An index past the table is refused by setHoldRegisters().
    setHoldRegisters(index + 1, group.status() ? 1 : 0);
  }
}

void VyrModbusSlave::setAreaStatus(uint16_t start, uint16_t amount) {
  // The loop reads one register past each even step. With an odd amount that is register start +
  // amount, which must therefore lie inside the table too.
  if (uint32_t{start} + amount >= kTableSize) {
    QLM_LOG_RAW(error, "TrafficControl error");
    return;
  }
  if (!waitFor(kRequestDelay)) return;
  BlockGroups groups;
  getSubscriberData(groups);
  QLM_LOG_RAW(info, "apprelease::lifts = " + std::to_string(groups.status_list_size()));

  nlohmann::json acquire{{"blockGroup", nlohmann::json::array()}};
  nlohmann::json release{{"blockGroup", nlohmann::json::array()}};
  // Registers are taken in pairs from start: the first one's index is the group number, the second
  // holds the flag, 1 to acquire and 0 to release. Writing 7, 1, 55, 0 at 10 acquires group 10 and
  // releases group 12.
  for (uint32_t i = start; i < uint32_t{start} + amount; i += 2) {
    const uint16_t flag = holdingRegisters[i + 1];
    if (flag > 1) continue;
    for (const auto& group : groups.status_list()) {
      // Only groups in the current status list are requested, and under the plain register number
      // rather than their full name.
      if (namesNumber(group.name(), i)) (flag == 1 ? acquire : release)["blockGroup"].push_back(std::to_string(i));
    }
  }
  // The value in the first register written names the requester for every pair of the write; in
  // the example above it is "7", and the 55 is not used.
  const std::string requester = std::to_string(holdingRegisters[start]);
  const auto send = [&](nlohmann::json& request, const char* line, const char* service) {
    // Without a matching group the service is not called at all.
    if (request["blockGroup"].empty()) return;
    request["id"] = requester;
    const std::string text = request.dump();
    QLM_LOG_RAW(info, line + text);
    callService(kDispatcher, service, text);
  };
  send(acquire, "jsonget = ", kAcquireService);
  send(release, "jsonrelease = ", kReleaseService);
}
