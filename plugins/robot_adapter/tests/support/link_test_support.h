// What the robot link's tests share: deadlines short enough for tests, a
// request message, the record's log lines and a text check.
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

// A silent robot costs a second per read instead of 20; a loaded test
// machine still answers well within it.
inline vyr::LinkTimings shortLinkTimings() {
  vyr::LinkTimings t;
  t.connect = std::chrono::seconds(2);
  t.request = std::chrono::seconds(1);
  t.push = std::chrono::seconds(1);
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

inline bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace qlm_test
