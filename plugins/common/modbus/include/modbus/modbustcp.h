// modbustcp: the Modbus TCP master through which the device plug-ins (the
// device proxy, the lift adapter, the bin monitor and the door adapter) talk
// to field devices: door controllers, lifts, call terminals, bin sensors.
//
// One object holds one TCP connection to one slave. Each operation builds a
// request frame (function codes 1 to 6, 15 and 16), sends it and reads its
// reply before it returns; it keeps no queue and no lock. The owner sets
// `ip`, `port` and `slave_id`, calls modbus_connect() from its periodic
// connection pass whenever `connected` is false, and makes sure only one
// thread uses the object at a time. `connected` alone may be read from any
// thread.
//
// Results of the operations that talk to the slave:
//   kOk (0)               normal reply; the values are unpacked
//   kBadConnection (-1)   not connected, send or receive failed, or the
//                         reply does not answer the request; link closed
//   kBadInput (255)       the request breaks a Modbus limit; nothing sent
//   kExceptionReply (1)   the slave answered with an exception; the link
//                         stays up and `exception_code` holds its code
// After a failure the caller's buffer is untouched. `has_error` and
// `error_message` ("NO ERR", an exception text, "BAD CONNECTION" or
// "BAD FUNCTION INPUT") describe the last operation.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "modbus/tcp_connection.h"

class modbustcp {
 public:
  // What the plug-ins using the client see differently.
  struct Options {
    std::string plugin = "VyrProxy";  // Plugin attribute of the client's log lines
    // The "Modbus" lines of single writes and the "ModbusTCP" lines of failed
    // connects (the device proxy writes them, the other plug-ins do not).
    bool logLines = true;
    // Whether a request refused for its size also closes the link.
    bool closeOnRefusedInput = true;
  };

  static constexpr int kOk = 0;
  static constexpr int kBadConnection = -1;
  static constexpr int kBadInput = 255;
  static constexpr int kExceptionReply = 1;

  // Largest quantities a request may carry.
  static constexpr uint16_t kMaxReadBits = 2040;       // codes 1, 2
  static constexpr uint16_t kMaxReadRegisters = 125;   // codes 3, 4
  static constexpr uint16_t kMaxWriteCoils = 1968;     // code 15
  static constexpr uint16_t kMaxWriteRegisters = 123;  // code 16
  // The reply buffer: the 6-byte head and at most this many bytes after it.
  static constexpr size_t kReplyHeadBytes = 6;
  static constexpr size_t kMaxReplyBodyBytes = 254;
  static constexpr int kTimeoutMs = 3000;

  static constexpr const char* kNoError = "NO ERR";
  static constexpr const char* kBadConnectionText = "BAD CONNECTION";
  static constexpr const char* kBadInputText = "BAD FUNCTION INPUT";

  modbustcp();
  explicit modbustcp(Options options);
  virtual ~modbustcp();  // closes the connection
  modbustcp(const modbustcp&) = delete;
  modbustcp& operator=(const modbustcp&) = delete;

  // Opens the connection to ip:port (at most kTimeoutMs). False when `ip` is
  // empty, `port` is 0 or the connection cannot be made.
  bool modbus_connect();
  // Closes the connection and clears `connected`.
  void closeSocket();

  // Function codes 1 and 2: one byte (0 or 1) per bit into `buffer`.
  int modbus_read_coils(uint16_t address, uint16_t amount, uint8_t* buffer);
  int modbus_read_input_bits(uint16_t address, uint16_t amount, uint8_t* buffer);
  // Function codes 3 and 4: one value per register into `buffer`.
  int modbus_read_holding_registers(uint16_t address, uint16_t amount, uint16_t* buffer);
  int modbus_read_input_registers(uint16_t address, uint16_t amount, uint16_t* buffer);
  // Function code 5 (on sends 0xFF00, off 0x0000) and 6.
  int modbus_write_coil(uint16_t address, bool to_write);
  int modbus_write_register(uint16_t address, uint16_t value);
  // Function code 15: one byte per coil, any value but 0 switching it on.
  int modbus_write_coils(uint16_t address, uint16_t amount, const uint8_t* values);
  // Function code 16.
  int modbus_write_registers(uint16_t address, uint16_t amount, const uint16_t* values);

  // Text of a Modbus exception code ("2 Illegal Address", "UNK", ...).
  static std::string exceptionText(uint8_t code);

  std::atomic<bool> connected{false};
  // The connection. Another protocol on the same device link (the lift
  // controller's) sends and receives on it directly and calls closeSocket()
  // when an exchange fails, so that `connected` follows.
  qlm::net::TcpConnection socket_handle{kTimeoutMs};
  bool has_error = false;
  int slave_id = 1;             // unit identifier of every request (low 8 bits)
  uint32_t transaction_id = 1;  // low 16 bits: identifier of the next request
  int port = 0;                 // 0: not configured
  std::string ip;               // dotted IPv4 address; empty: not configured
  std::string error_message;
  uint8_t exception_code = 0;  // code of the last exception reply, 0 otherwise
  // The head of the last reply as far as it came (the 6-byte head, the
  // unit and the function code), for the diagnosis of a failed exchange:
  // `reply_length` bytes of the reply were read, 0 when nothing came.
  static constexpr size_t kReplyHeadShown = 8;
  uint8_t reply_head[kReplyHeadShown] = {};
  size_t reply_length = 0;

 private:
  enum class Shape { Bits, Registers, Echo };
  struct Reply;

  int readBits(uint8_t function, uint16_t address, uint16_t amount, uint8_t* buffer);
  int readRegisters(uint8_t function, uint16_t address, uint16_t amount, uint16_t* buffer);
  // A read of `amount` values (at most `limit`); kOk leaves the reply to unpack.
  int read(uint8_t function, uint16_t address, uint16_t amount, uint16_t limit, Shape shape, Reply& reply);
  // Sends a request of `function` for `amount` items (values as the frame
  // carries them) and reads and checks its reply; kOk leaves it in `reply`.
  int exchange(uint8_t function, uint16_t address, uint16_t amount, const uint16_t* values, Shape shape,
               Reply& reply);
  size_t buildRequest(uint8_t function, uint16_t address, uint16_t amount, const uint16_t* values,
                      uint8_t* frame) const;
  int modbus_send(const uint8_t* frame, size_t length);
  int modbus_receive(uint8_t* reply);
  // Whether a normal reply of `length` bytes fits the request just sent.
  static bool fitsRequest(const uint8_t* reply, size_t length, uint8_t function, uint16_t amount, Shape shape);
  // kOk when a request of `amount` items (at most `limit`) may be sent.
  int checkRequest(uint16_t amount, uint16_t limit);
  int set_bad_con();
  int set_bad_input();
  int set_exception(uint8_t code);
  void set_no_error();

  Options options_;
  uint16_t sentTransaction_ = 0;  // identifier of the request in flight
};
