// One-item Modbus reads as the device proxy's doors, call terminals and bin
// monitors make them: a function code 1 to 4 chooses the table, and only a
// normal reply gives a value. A read answered by an exception carries no
// value, so it is never taken for a 0.
#pragma once

#include <cstdint>

class modbustcp;

namespace proxy {

// Function codes of the readable tables: coils, discrete inputs, holding
// registers, input registers.
constexpr uint32_t kReadCoils = 1;
constexpr uint32_t kReadInputRegisters = 4;
inline bool isReadCode(uint32_t funCode) { return funCode >= kReadCoils && funCode <= kReadInputRegisters; }

// Reads the item at `address` of the table `funCode` (1 to 4) into `value`
// (a bit as 0 or 1) and returns the client's result; `value` holds the
// item only when that is modbustcp::kOk.
int readItem(modbustcp& link, uint32_t funCode, uint16_t address, uint16_t& value);

}  // namespace proxy
