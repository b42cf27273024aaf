// The order interface's TCP port table and its test override.
#include "tcp/tcp_ports.h"

#include <cstdlib>
#include <vector>

#include "utils/logger/logger.h"

namespace vyr {

// The numbers are gathered in a local list and copied to the table only after the last check,
// which is what keeps `ports` unchanged on failure.
bool parseTcpPorts(const std::string& text, TcpPorts& ports, std::string& error) {
  std::vector<uint16_t> numbers;
  size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Separators are skipped one at a time, so runs of them and leading or trailing ones are
    // ignored.
    if (c == ',' || c == ' ' || c == '\t') {
      ++at;
      continue;
    }
    if (c < '0' || c > '9') {
      error = "'" + text + "' holds something other than port numbers";
      return false;
    }
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      // Checked after each digit, so the value cannot overflow: it reaches at most 65535 * 10 + 9
      // = 655359 before this stops it.
      if (value > 65535) {
        error = "'" + text + "' holds a port above 65535";
        return false;
      }
      ++at;
    }
    if (value == 0) {
      error = "'" + text + "' holds port 0";
      return false;
    }
    if (numbers.size() == 5) {
      error = "'" + text + "' holds more than five ports";
      return false;
    }
    numbers.push_back(static_cast<uint16_t>(value));
  }
  if (numbers.size() != 5) {
    error = "'" + text + "' holds " + std::to_string(numbers.size()) + " ports, not five";
    return false;
  }
  ports.robotStatus = numbers[0];
  ports.robotConfig = numbers[1];
  ports.apiStatus = numbers[2];
  ports.apiOrder = numbers[3];
  ports.apiConfig = numbers[4];
  return true;
}

TcpPorts tcpPorts() {
  TcpPorts ports;
  const char* text = std::getenv(kTcpPortsVariable);
  // Only an unset variable returns quietly. One set to nothing is parsed, found to hold 0 ports
  // and logged.
  if (!text) return ports;
  std::string error;
  if (!parseTcpPorts(text, ports, error)) {
    QLM_LOG(error, kTcpPortsVariable, error, "the fixed ports stay");
  }
  return ports;
}

}  // namespace vyr
