// The order interface's TCP port table and its replacement through the
// environment for tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "tcp/tcp_ports.h"

namespace {

// Lists the ports in the order the variable's text gives them: of 41001 to 41005, the first is
// robotStatus and the last apiConfig.
std::vector<uint16_t> list(const vyr::TcpPorts& p) {
  return {p.robotStatus, p.robotConfig, p.apiStatus, p.apiOrder, p.apiConfig};
}

const std::vector<uint16_t> kFixed{19204, 19207, 20204, 20206, 20207};

TEST(TcpPortsTest, FixedPortsUnlessTheEnvironmentMovesThem) {
  // The variable may be set already, by the environment or another test. tcpPorts() reads it again
  // on each call, so every change below takes effect at once.
  unsetenv(vyr::kTcpPortsVariable);
  EXPECT_EQ(list(vyr::tcpPorts()), kFixed);

  setenv(vyr::kTcpPortsVariable, "41001,41002,41003,41004,41005", 1);
  EXPECT_EQ(list(vyr::tcpPorts()), (std::vector<uint16_t>{41001, 41002, 41003, 41004, 41005}));

  qlm_test::LogCapture log;
  // Two ports instead of five: the whole text is refused, not merged with the fixed ports, and one
  // log line names the variable.
  setenv(vyr::kTcpPortsVariable, "41001,41002", 1);
  EXPECT_EQ(list(vyr::tcpPorts()), kFixed);
  EXPECT_EQ(log.containing(vyr::kTcpPortsVariable).size(), 1u);
  unsetenv(vyr::kTcpPortsVariable);
}

TEST(TcpPortsTest, ParsesFivePortsOrNothing) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<uint16_t> ports;
  };
  // Commas, blanks and tabs separate alike. 65535 is the highest port taken; 0, 65536 and a number
  // too long for any integer are refused.
  const std::vector<Case> cases = {
      {"1,2,3,4,65535", true, {1, 2, 3, 4, 65535}},
      {" 30001 30002\t30003, 30004 ,30005 ", true, {30001, 30002, 30003, 30004, 30005}},
      {"", false, {}},
      {"1,2,3,4", false, {}},
      {"1,2,3,4,5,6", false, {}},
      {"1,2,3,4,65536", false, {}},
      {"1,2,3,4,99999999999999999999", false, {}},
      {"0,2,3,4,5", false, {}},
      {"1,2,3,4,-5", false, {}},
      {"1,2,3,4,5x", false, {}},
  };
  for (const Case& c : cases) {
    vyr::TcpPorts ports;
    std::string error;
    EXPECT_EQ(vyr::parseTcpPorts(c.text, ports, error), c.ok) << c.text;
    // A refused text leaves the defaults whole, even when its first four ports were valid.
    EXPECT_EQ(list(ports), c.ok ? c.ports : kFixed) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

}  // namespace
