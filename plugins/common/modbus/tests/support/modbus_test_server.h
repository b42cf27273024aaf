// A Modbus TCP slave for tests of the device plug-ins: libmodbus serving a
// mapping (each table with its own start address) on 127.0.0.1 (or another
// loopback address), on a thread
// of its own. The port is chosen by the system on the first start and kept
// for restarts, so a client configured once finds the server again.
//
// The server records every request it read, in order, and can misbehave
// like a real device: stay silent (read requests, never answer) or vanish
// after reading the next request (close every connection and its listener,
// as a device losing power does). After vanishing it is restarted with
// start().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace device_test {

class ModbusTestServer {
 public:
  enum class Table { Coils, InputBits, HoldingRegisters, InputRegisters };
  // One table: its first address and its number of entries.
  struct Range {
    uint16_t start = 0;
    uint16_t count = 0;
  };
  struct Mapping {
    Range coils, inputBits, holdingRegisters, inputRegisters;
  };
  // One request as it came in (the whole frame), with the time it was read.
  struct Request {
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at{};
    uint16_t transaction() const { return field(0); }
    uint8_t unit() const { return bytes.size() > 6 ? bytes[6] : 0; }
    uint8_t function() const { return bytes.size() > 7 ? bytes[7] : 0; }
    uint16_t address() const { return field(8); }
    uint16_t quantity() const { return field(10); }  // or the value of a single write

   private:
    uint16_t field(size_t at) const {
      return bytes.size() > at + 1 ? static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]) : 0;
    }
  };
  enum class Behaviour {
    Answer,             // answer every request
    Silent,             // read requests and never answer
    VanishAfterRequest  // read one request, then close everything (once)
  };

  // `host`: the loopback address to listen on (a device of its own on
  // 127.0.0.N).
  explicit ModbusTestServer(const Mapping& mapping, std::string host = "127.0.0.1");
  ~ModbusTestServer();
  ModbusTestServer(const ModbusTestServer&) = delete;
  ModbusTestServer& operator=(const ModbusTestServer&) = delete;

  // Listens and serves; false (with error()) when it cannot listen.
  bool start();
  // Closes every connection and the listener; the port stays for start().
  void stop();
  bool running() const { return running_.load(); }
  uint16_t port() const { return port_; }
  const std::string& error() const { return error_; }

  void setBehaviour(Behaviour behaviour);
  std::vector<Request> requests() const;
  size_t requestCount() const;

  // Table entries by their Modbus address (inside the table's range).
  void setBit(Table table, uint16_t address, bool value);
  bool bit(Table table, uint16_t address) const;
  void setRegister(Table table, uint16_t address, uint16_t value);
  uint16_t registerValue(Table table, uint16_t address) const;

 private:
  void serve(modbus_t* ctx, int listener, int wake);
  uint8_t* bitAt(Table table, uint16_t address) const;
  uint16_t* registerAt(Table table, uint16_t address) const;

  Mapping layout_;
  const std::string host_;
  modbus_mapping_t* mapping_ = nullptr;
  uint16_t port_ = 0;
  std::string error_;
  std::thread thread_;
  int wakeRead_ = -1;   // the serving thread ends when this becomes readable
  int wakeWrite_ = -1;  // written by stop()
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;  // guards mapping_'s tables, requests_ and behaviour_
  std::vector<Request> requests_;
  Behaviour behaviour_ = Behaviour::Answer;
};

}  // namespace device_test
