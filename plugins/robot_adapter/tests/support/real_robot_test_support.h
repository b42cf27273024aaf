// What the tests of the real robot record share: deadlines short enough for
// tests, a request message, and the record's log lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "link_timings.h"
#include "support/log_capture.h"
#include "vyr/robot_status.pb.h"

namespace vyr {
// Reaches into a record where a test needs what no operation shows.
struct RealRobotTestAccess {
  template <typename Robot>
  static auto& pushClient(Robot& robot) {
    return robot.pushClient;
  }
};
}  // namespace vyr

namespace qlm_test {

// Refused connects fail at once; a silent robot costs 300 ms per read.
inline vyr::LinkTimings shortLinkTimings() {
  vyr::LinkTimings t;
  t.connect = std::chrono::seconds(2);
  t.request = std::chrono::milliseconds(300);
  t.push = std::chrono::milliseconds(300);
  return t;
}

inline qlm::protocol::vyr::Message_RobotCMD robotCommand(int32_t port, int32_t code, const std::string& body) {
  qlm::protocol::vyr::Message_RobotCMD cmd;
  cmd.set_uuid("AMB-01");
  cmd.set_port(port);
  cmd.set_code(code);
  cmd.set_cmd(body);
  return cmd;
}

// The messages the record wrote from `function` ("vyr::real_robot::..."),
// in order.
inline std::vector<std::string> recordLines(const LogCapture& log, const std::string& function) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.plugin == "VyrRobotAdapter" && l.function == function) out.push_back(l.message);
  return out;
}

}  // namespace qlm_test
