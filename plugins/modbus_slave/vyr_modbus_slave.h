// VyrModbusSlave: a Modbus TCP slave that lets outside equipment (a
// programmable controller acting as master) see and take the dispatcher's
// block groups. It keeps the four Modbus tables in memory, 500 entries
// each (addresses 0 to 499), and serves function codes 1 to 6, 15 and 16.
//
// Block group n (a group named by decimal digits) owns holding registers n
// and n+1: before every read of holding registers, register n becomes 1
// when holder "1" holds the group and register n+1 the group's status flag,
// from the last Message_BlockGroupStatusList the dispatcher published. A
// write of holding registers from s on turns every pair (i, i+1) into a
// request for group i 200 ms after the reply: flag 1 acquires it, flag 0
// releases it, for the requester whose identifier is register s; the
// requests go to the services getBlockGroup and releaseBlockGroup of
// "VyrDispatcher".
//
// A request that leaves the tables or breaks a size limit gets a Modbus
// exception reply and changes nothing: 01 for an unknown function code, 03
// for a quantity of 0 or above the limit (2000 bits, 125 registers read,
// 1968 coils or 123 registers written) or a byte count that does not fit
// the quantity or the frame, 02 for a range outside 0-499.
//
// The listener opens in run() on 0.0.0.0 and the parameter Port (502 by
// default; 0 lets the system choose, see boundPort()); it has no
// authentication and is meant for a trusted network. Everything runs on
// the run thread: one request at a time, at most 64 connected masters.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/nplugin.h"
#include "core/param.h"
#include "slave_connection.h"

class VyrModbusSlave : public qlm::NPluginInterface, private SlaveConnection::Handler {
 public:
  static constexpr size_t kTableSize = 500;
  static constexpr size_t kMaxClients = 64;
  static constexpr uint32_t kDefaultPort = 502;

  // Modbus exception codes of the replies.
  static constexpr uint8_t kIllegalFunction = 0x01;
  static constexpr uint8_t kIllegalAddress = 0x02;
  static constexpr uint8_t kIllegalValue = 0x03;

  VyrModbusSlave();
  ~VyrModbusSlave() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  // Opens the listener and serves until the object goes; returns at once
  // when the listener cannot be opened ("bind error").
  void run() override;

  // The port the listener is bound to; 0 while it is not listening.
  uint16_t boundPort() const { return boundPort_.load(); }

  // The listening port (502 by default; 0: chosen by the system).
  qlm::MutableParam<uint32_t> Port;

 private:
  // Opens the listener on 0.0.0.0 and Port; false after its error line.
  bool initModbus();
  void acceptNext();
  // Takes a free client slot for a new connection; false when 64 are used.
  bool takeSlot(size_t& slot);

  // SlaveConnection::Handler
  SlaveConnection::Reply handleRequest(const uint8_t* frame, size_t size) override;
  void connectionClosed(size_t slot) override;

  // Logs the request head ("msg_Id = ... registerEnd = ...").
  void printInfo(const uint8_t* frame, size_t size) const;
  // Stores one element; false (with its error line) for an index from 500 on.
  bool setCoil(uint32_t index, uint8_t value);
  bool setHoldRegisters(uint32_t index, uint16_t value);
  // Block-group state into holding registers (before a register read).
  void updateAreaStatus();
  // Written holding registers into acquire and release requests.
  void setAreaStatus(uint16_t start, uint16_t amount);
  // Waits `period`, or less when the object is going; false then.
  bool waitFor(std::chrono::milliseconds period);

  // The four tables; used on the run thread only.
  std::array<uint8_t, kTableSize> coils{};
  std::array<uint8_t, kTableSize> discreteInputs{};
  std::array<uint16_t, kTableSize> holdingRegisters{};
  std::array<uint16_t, kTableSize> inputRegisters{};

  boost::asio::io_context io_;  // declared before everything that uses it
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket peer_;        // the connection being accepted
  boost::asio::steady_timer acceptRetry_;    // pause after a failed accept
  std::vector<bool> clientSlots_;            // run thread only; true: in use
  std::atomic<uint16_t> boundPort_{0};

  std::mutex runMutex_;  // guards running_ and stopping_
  std::condition_variable runChanged_;
  bool running_ = false;   // run() is serving
  bool stopping_ = false;  // the destructor has begun
};
