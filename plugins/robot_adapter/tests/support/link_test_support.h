// What the robot link's tests share: deadlines short enough for tests, a
// request message, the push recipe and pushed messages, status parameters,
// the record's log lines and a text check.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "link_timings.h"
#include "support/log_capture.h"
#include "vyr/robot_status.pb.h"

namespace qlm_test {

// A silent robot costs a second per read instead of 20; a loaded test
// machine still answers well within it.
inline vyr::LinkTimings shortLinkTimings() {
  vyr::LinkTimings t;
  t.connect = std::chrono::seconds(2);
  t.request = std::chrono::seconds(1);
  t.push = std::chrono::seconds(1);
  t.retry = std::chrono::milliseconds(300);
  t.poll = std::chrono::milliseconds(50);
  t.mapWait = std::chrono::seconds(10);
  t.commandRetry = std::chrono::milliseconds(100);
  t.scenePause = std::chrono::milliseconds(50);
  t.statusLog = std::chrono::milliseconds(100);
  t.errorWatch = std::chrono::milliseconds(50);
  return t;
}

// The push recipe a record sends for an interval of 100 ms: 314 bytes.
inline std::string recipeFor100ms() {
  return R"({"included_fields":["vehicle_id","emergency","soft_emc","brake","vx","vy","w","steer","odo",)"
         R"("today_odo","time","total_time","fork","roller","jack","model","version","dsp_version","robot_note",)"
         R"("model_md5","maps","arm_info","controller_temp","controller_humi","controller_voltage",)"
         R"("internal_message"],"interval":100})";
}

// A pushed message as a robot sends it: its vehicle id and its status
// (`internal`, in the JSON form of Message_RobotStatus).
inline std::string pushedMessage(const std::string& vehicleId,
                                 const nlohmann::json& internal = nlohmann::json::object()) {
  return nlohmann::json{{"vehicle_id", vehicleId}, {"internal_message", internal}}.dump();
}

// The text of the status parameter `key`, if the status has one.
inline std::optional<std::string> paramText(const qlm::protocol::vyr::Message_RobotStatus& status,
                                            const std::string& key) {
  for (const auto& p : status.params())
    if (p.key() == key) return p.string_value();
  return std::nullopt;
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
