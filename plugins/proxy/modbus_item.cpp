// One-item Modbus reads (see modbus_item.h).
#include "modbus_item.h"

#include "modbus/modbustcp.h"

namespace proxy {

// Each function code has its own one-item client call; bits are widened to a word, and `value`
// changes only on a normal reply, so the caller's old value survives a failure.
int readItem(modbustcp& link, uint32_t funCode, uint16_t address, uint16_t& value) {
  // A code outside 1 to 4 sends nothing and returns this.
  int result = modbustcp::kBadInput;
  uint16_t word = 0;
  uint8_t bit = 0;
  switch (funCode) {
    case 1:
      result = link.modbus_read_coils(address, 1, &bit);
      word = bit;
      break;
    case 2:
      result = link.modbus_read_input_bits(address, 1, &bit);
      word = bit;
      break;
    case 3:
      result = link.modbus_read_holding_registers(address, 1, &word);
      break;
    case 4:
      result = link.modbus_read_input_registers(address, 1, &word);
      break;
    default:
      break;
  }
  if (result == modbustcp::kOk) value = word;
  return result;
}

}  // namespace proxy
