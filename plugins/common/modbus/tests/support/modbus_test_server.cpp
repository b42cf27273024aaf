// libmodbus slave on 127.0.0.1 for device tests (see modbus_test_server.h).
#include "support/modbus_test_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <modbus/modbus.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace device_test {

// Runs a libmodbus slave on a thread of its own and lets a test fill its tables, choose how it
// reacts and read back the requests it received. start() opens the listener and hands it with the
// libmodbus context to serve(), which owns both and releases them when it ends; stop() wakes that
// thread through a pipe and joins it. The tables live from constructor to destructor, so their
// values outlast a restart. mutex_ guards the tables, the behaviour and the request list between
// the two threads.
ModbusTestServer::ModbusTestServer(const Mapping& mapping, std::string host)
    : layout_(mapping), host_(std::move(host)) {
  mapping_ = modbus_mapping_new_start_address(
      mapping.coils.start, mapping.coils.count, mapping.inputBits.start, mapping.inputBits.count,
      mapping.holdingRegisters.start, mapping.holdingRegisters.count, mapping.inputRegisters.start,
      mapping.inputRegisters.count);
  if (!mapping_) throw std::runtime_error("modbus_mapping_new_start_address failed");
}

ModbusTestServer::~ModbusTestServer() {
  // Stop first: the serving thread uses mapping_ until it has been joined.
  stop();
  modbus_mapping_free(mapping_);
}

bool ModbusTestServer::start() {
  stop();
  modbus_t* ctx = modbus_new_tcp(host_.c_str(), port_);
  if (!ctx) {
    error_ = "modbus_new_tcp failed";
    return false;
  }
  // libmodbus waits this long before an exception reply that empties the
  // input; nothing else of the slave uses it.
  modbus_set_response_timeout(ctx, 0, 1000);
  const int listener = modbus_tcp_listen(ctx, 8);
  if (listener < 0) {
    error_ = std::string("modbus_tcp_listen: ") + modbus_strerror(errno);
    modbus_free(ctx);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
  // Kept for later starts: after the first one the server binds to the same port again, so clients
  // keep their settings.
  port_ = ntohs(bound.sin_port);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(listener);
    modbus_free(ctx);
    return false;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  // Set before the thread exists; set afterwards, it could overwrite the false that serve() stores
  // when it ends.
  running_ = true;
  thread_ = std::thread([this, ctx, listener] { serve(ctx, listener, wakeRead_); });
  return true;
}

// Can be called when nothing runs, and repeatedly. The byte wakes the poll in serve(); the
// descriptors are closed only after the join, because the thread still polls the read end.
void ModbusTestServer::stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    (void)!::write(wakeWrite_, &byte, 1);
    thread_.join();
  }
  for (int* fd : {&wakeRead_, &wakeWrite_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ModbusTestServer::serve(modbus_t* ctx, int listener, int wake) {
  std::vector<int> clients;
  try {
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    bool done = false;
    while (!done) {
      // Rebuilt each round because clients come and go. Entry 0 is the wake pipe, entry 1 the
      // listener, and clients start at 2; a client accepted in this round is polled from the next.
      std::vector<pollfd> fds = {{wake, POLLIN, 0}, {listener, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
      }
      for (size_t i = 2; i < fds.size() && !done; ++i) {
        if (!fds[i].revents) continue;
        const int c = fds[i].fd;
        // One libmodbus context serves every connection, so it is pointed at the client before
        // each receive and reply.
        modbus_set_socket(ctx, c);
        const int length = modbus_receive(ctx, query);
        if (length <= 0) {  // the client closed, or sent something that is no request
          ::close(c);
          clients.erase(std::find(clients.begin(), clients.end(), c));
          continue;
        }
        // Held through the reply, so a test cannot see or change the tables halfway through a
        // request. Recording comes first, so an answered request is already in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(Request{std::vector<uint8_t>(query, query + length), std::chrono::steady_clock::now()});
        if (behaviour_ == Behaviour::Answer) {
          modbus_reply(ctx, query, length, mapping_);
        } else if (behaviour_ == Behaviour::VanishAfterRequest) {
          // Vanishing happens once: the next run answers again. Leaving both loops closes every
          // client and the listener below.
          behaviour_ = Behaviour::Answer;
          done = true;
        }
      }
    }
  } catch (...) {
    // Nothing here throws on purpose; a test server just stops serving.
  }
  for (int c : clients) ::close(c);
  ::close(listener);
  modbus_set_socket(ctx, -1);
  modbus_free(ctx);
  running_ = false;
}

void ModbusTestServer::setBehaviour(Behaviour behaviour) {
  std::lock_guard<std::mutex> lock(mutex_);
  behaviour_ = behaviour;
}

// Returns a copy, so the caller can go through it while the server records more.
std::vector<ModbusTestServer::Request> ModbusTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t ModbusTestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Does not lock; callers hold mutex_. Addresses are absolute: with coils starting at 1000 and 2100
// of them, 1002 gives base + 2 and 3100 throws.
uint8_t* ModbusTestServer::bitAt(Table table, uint16_t address) const {
  const Range& range = table == Table::Coils ? layout_.coils : layout_.inputBits;
  uint8_t* base = table == Table::Coils ? mapping_->tab_bits : mapping_->tab_input_bits;
  if (table != Table::Coils && table != Table::InputBits) throw std::invalid_argument("not a bit table");
  if (address < range.start || address >= range.start + range.count) throw std::out_of_range("bit address");
  return base + (address - range.start);
}

uint16_t* ModbusTestServer::registerAt(Table table, uint16_t address) const {
  if (table != Table::HoldingRegisters && table != Table::InputRegisters) {
    throw std::invalid_argument("not a register table");
  }
  const Range& range = table == Table::HoldingRegisters ? layout_.holdingRegisters : layout_.inputRegisters;
  uint16_t* base = table == Table::HoldingRegisters ? mapping_->tab_registers : mapping_->tab_input_registers;
  if (address < range.start || address >= range.start + range.count) throw std::out_of_range("register address");
  return base + (address - range.start);
}

void ModbusTestServer::setBit(Table table, uint16_t address, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  *bitAt(table, address) = value ? 1 : 0;
}

bool ModbusTestServer::bit(Table table, uint16_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *bitAt(table, address) != 0;
}

void ModbusTestServer::setRegister(Table table, uint16_t address, uint16_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  *registerAt(table, address) = value;
}

uint16_t ModbusTestServer::registerValue(Table table, uint16_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *registerAt(table, address);
}

}  // namespace device_test
