// A small site for the tests of command processing, robot control,
// termination, the dispatcher status and the order services: one group "G"
// with the robots R1, R2 and R3 (circles of radius 0.5) on map "m1" of area
// "A" (LM1 at 0,0, LM2 at 4,0, LM3 at 20,0) and the mutex region "MR"
// around LM1 and LM2; the dispatcher started on it (start phase done, no
// pass yet), AutoLock off.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dispatcher_harness.h"
#include "support/site_builder.h"

namespace dispatcher_test {

inline std::vector<char> commandSiteArchive() {
  SiteBuilder site;
  site.group("G", {"R1", "R2", "R3"}).region("A", "MutexRegion", "MR", {{-1, -1}, {5, -1}, {5, 1}, {-1, 1}});
  for (const char* r : {"R1", "R2", "R3"}) {
    site.robotModel(r, robotModelJson("circle"))
        .robotMap("A", r, "m1.smap",
                  MapBuilder("m1").point("LM1", 0, 0).point("LM2", 4, 0).point("LM3", 20, 0).road("LM1", "LM2").road(
                      "LM2", "LM3").text());
  }
  return site.archive();
}

class CommandSite {
 public:
  CommandSite() {
    std::string error;
    if (!h.setScene(commandSiteArchive(), error)) throw std::runtime_error(error);
    h.setParam("AutoLock", false);
    h.startPhase();
  }

  VyrDispatcher& d() { return h.dispatcher(); }

  // A robot order with one block per {blockId, location, binTask}, for
  // `vehicle`.
  RobotOrder& addOrder(const std::string& id, const std::string& vehicle,
                       const std::vector<std::vector<std::string>>& blocks = {{"b1", "LM2", ""}},
                       const std::string& externalId = "") {
    nlohmann::json request = {{"id", id}, {"vehicle", vehicle}, {"complete", false}, {"blocks", nlohmann::json::array()}};
    if (!externalId.empty()) request["externalId"] = externalId;
    for (const auto& b : blocks) {
      request["blocks"].push_back({{"blockId", b[0]}, {"location", b[1]}, {"binTask", b[2]}});
    }
    d().m_order_manager.addOrder(request, ChargeType::NORMAL);
    return *d().m_order_manager.getOrder(id);
  }

  // Runs one command object through the command step of a pass.
  void command(const nlohmann::json& command) {
    d().setOrder(command.dump());
    d().updateRobotOrder();
  }

  // Every robot command published since the last clear, flattened.
  std::vector<qlm::protocol::vyr::Message_RobotCMD> sent() const {
    std::vector<qlm::protocol::vyr::Message_RobotCMD> out;
    for (const auto& message : h.capture.commands()) {
      for (const auto& c : message.robot_cmds()) out.push_back(c);
    }
    return out;
  }

  // "<uuid>:<code>" of every robot command published since the last clear.
  std::vector<std::string> sentCodes() const {
    std::vector<std::string> out;
    for (const auto& c : sent()) out.push_back(c.uuid() + ":" + std::to_string(c.code()));
    return out;
  }

  RobotStatusBuilder ready(const std::string& name) { return RobotStatusBuilder(name).ready(h.identity(), "m1"); }

  DispatcherHarness h;
};

}  // namespace dispatcher_test
