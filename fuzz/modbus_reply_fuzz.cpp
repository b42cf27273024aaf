// A slave's replies as the Modbus client reads them: one request of any of
// the eight function codes, answered by a peer on 127.0.0.1 with the input's
// bytes (their transaction identifier made to match most of the time, so
// the checks past it are reached). The client writes at most `amount`
// values into the caller's buffer, which is sized exactly.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "modbus/modbustcp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qlm_fuzz::LoopbackListener slave;
  FuzzedDataProvider in(data, size);
  const int function = in.ConsumeIntegralInRange<int>(0, 7);
  const uint16_t address = in.ConsumeIntegral<uint16_t>();
  const uint16_t amount = in.ConsumeIntegralInRange<uint16_t>(0, 2100);
  const uint16_t transaction = in.ConsumeIntegral<uint16_t>();
  const bool matching = in.ConsumeBool();
  std::vector<uint8_t> reply = in.ConsumeRemainingBytes<uint8_t>();
  if (matching && reply.size() >= 2) {
    reply[0] = static_cast<uint8_t>(transaction >> 8);
    reply[1] = static_cast<uint8_t>(transaction & 0xFF);
  }

  modbustcp::Options options;
  options.plugin = "Fuzz";
  modbustcp client(options);
  client.ip = "127.0.0.1";
  client.port = slave.port();
  client.transaction_id = transaction;
  if (!client.modbus_connect()) qlm_fuzz::fail("Modbus client does not connect");
  const int peer = slave.accept();
  qlm_fuzz::quickSocket(peer);
  qlm_fuzz::sendAll(peer, reply.data(), reply.size());
  ::shutdown(peer, SHUT_WR);

  std::vector<uint8_t> bits(amount);
  std::vector<uint16_t> registers(amount);
  switch (function) {
    case 0: client.modbus_read_coils(address, amount, bits.data()); break;
    case 1: client.modbus_read_input_bits(address, amount, bits.data()); break;
    case 2: client.modbus_read_holding_registers(address, amount, registers.data()); break;
    case 3: client.modbus_read_input_registers(address, amount, registers.data()); break;
    case 4: client.modbus_write_coil(address, amount & 1); break;
    case 5: client.modbus_write_register(address, amount); break;
    case 6: client.modbus_write_coils(address, amount, bits.data()); break;
    default: client.modbus_write_registers(address, amount, registers.data()); break;
  }
  client.closeSocket();
  ::close(peer);
  return 0;
}
