// The container services as the capture plug-in receives their requests,
// and the bin calls the "VyrProxy" recorder receives, against a real
// bin-monitor.sqlite and the real order manager.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "storekeep/bin_monitor_storage.h"
#include "support/dispatcher_harness.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// Works on the bare harness without loading a scene, so no robot or bin here comes from a map.
// Requests to robots are read from h.capture, bin calls from h.proxy.
class ContainersBinsTest : public ::testing::Test {
 protected:
  // The one robot command of the one message published since the last clear.
  qlm::protocol::vyr::Message_RobotCMD onlyCommand() {
    const auto messages = h.capture.commands();
    EXPECT_EQ(messages.size(), 1u);
    // EXPECT_EQ lets the test go on after a failure, so this guard keeps the index in range. The
    // empty command returned instead then fails the caller's comparison of the uuid.
    if (messages.size() != 1 || messages[0].robot_cmds_size() != 1) return {};
    return messages[0].robot_cmds(0);
  }

  // Each block is {blockId, location, binTask}; the location is what appears as the bin name in
  // the expected CallBin calls. The returned reference lets a test move currentBlockIndex
  // afterwards.
  RobotOrder& addOrder(const std::string& id, const std::vector<std::vector<std::string>>& blocks) {
    json request = {{"id", id}, {"complete", true}, {"blocks", json::array()}};
    for (const auto& b : blocks) request["blocks"].push_back({{"blockId", b[0]}, {"location", b[1]}, {"binTask", b[2]}});
    h.dispatcher().m_order_manager.addOrder(request, ChargeType::NORMAL);
    return *h.dispatcher().m_order_manager.getOrder(id);
  }

  DispatcherHarness h;
};

TEST_F(ContainersBinsTest, ContainerServicesPublishOneRequestEachForAnyRobotName) {
  struct Case {
    const char* what;
    std::function<void(VyrDispatcher&)> call;
    int32_t code;
    std::string cmd;
  };
  const std::vector<Case> cases = {
      {"set", [](VyrDispatcher& d) { d.setContainer("R1", "c1", "g7", ""); }, 6804,
       R"({"container_name":"c1","desc":"","goods_id":"g7"})"},
      {"clear one", [](VyrDispatcher& d) { d.clearContainer("R1", "c\"1"); }, 6802, R"({"container_name":"c\"1"})"},
      {"clear goods", [](VyrDispatcher& d) { d.clearContainerByGoodsId("R1", "g7"); }, 6801, R"({"goods_id":"g7"})"},
      {"clear all", [](VyrDispatcher& d) { d.clearAllContainers("R1"); }, 6803, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    h.capture.clear();
    // No robot of that name exists: the request goes out all the same.
    c.call(h.dispatcher());
    const auto command = onlyCommand();
    EXPECT_EQ(command.uuid(), "R1");
    EXPECT_EQ(command.name(), "");
    EXPECT_EQ(command.port(), 19210);
    EXPECT_EQ(command.code(), c.code);
    // The payload is compared as text, so key order and escaping count: the name c"1 must arrive
    // with its quote escaped. Clearing all containers sends an empty text, not an empty JSON
    // object.
    EXPECT_EQ(command.cmd(), c.cmd);
  }
  // The loop clears the capture but not the log, so the line of the first case is still there.
  EXPECT_NE(h.log.text().find("ROBOT_OTHER_SET_CONTAINER_GOODS_REQ "), std::string::npos);
}

TEST_F(ContainersBinsTest, UnloadLockableOnlyForAFreeEmptyOrUnknownBin) {
  // Each entry is {status, holder, lockable}. A nonzero value in either of the first two is enough
  // to refuse the lock.
  const std::vector<std::tuple<int32_t, int32_t, bool>> cases = {{0, 0, true}, {1, 0, false}, {0, 1, false}, {1, 1, false}};
  for (const auto& [status, holder, lockable] : cases) {
    qlm::utils::db::BinDO bin;
    bin.binname = "B1";
    bin.binstatus = status;
    bin.holder = holder;
    // The same bin name is saved in each round, so the answer has to follow the latest stored
    // values and not those first seen.
    qlm::utils::db::binStorage().saveBinMonitorDO(bin);
    EXPECT_EQ(h.dispatcher().binUnloadCanbeLocked("B1"), lockable) << status << "/" << holder;
  }
  EXPECT_TRUE(h.dispatcher().binUnloadCanbeLocked("B-unknown"));
}

TEST_F(ContainersBinsTest, TerminationFreesTheCurrentBlocksBin) {
  addOrder("load", {{"b1", "B1", "Load"}});
  addOrder("unload", {{"b1", "P1", ""}, {"b2", "B2", "Unload"}}).currentBlockIndex = 1;
  addOrder("other", {{"b1", "B3", "Lift"}});
  // Index 1 with a single block lies behind the last one, as for an order whose blocks are all
  // done. It must neither call for B4 nor read outside the list.
  addOrder("past", {{"b1", "B4", "Load"}}).currentBlockIndex = 1;
  addOrder("empty", {});
  for (const char* id : {"load", "unload", "other", "past", "empty", "missing"}) h.dispatcher().binTermination(id);
  // Load gives 1 and Unload gives 0 as the second argument. The call for B2 shows that the current
  // block decides, not the first. Lift, the order without blocks and the unknown id lead to no
  // call.
  EXPECT_EQ(h.proxy.calls(), (std::vector<std::string>{"CallBin(B1,1,0)", "CallBin(B2,0,0)"}));
}

TEST_F(ContainersBinsTest, BinTasksFollowTheParameters) {
  ASSERT_TRUE(h.setParam<std::string>("FromBinTask", "Pick"));
  ASSERT_TRUE(h.setParam<std::string>("ToBinTask", "Drop"));
  addOrder("a", {{"b1", "B1", "Load"}});
  addOrder("b", {{"b1", "B2", "Pick"}});
  addOrder("c", {{"b1", "B3", "Drop"}});
  for (const char* id : {"a", "b", "c"}) h.dispatcher().binTermination(id);
  // The parameters replace the built-in words instead of adding to them: Pick now acts as Load did
  // (1) and Drop as Unload did (0), while the order that still says Load frees nothing.
  EXPECT_EQ(h.proxy.calls(), (std::vector<std::string>{"CallBin(B2,1,0)", "CallBin(B3,0,0)"}));
}

}  // namespace
}  // namespace dispatcher_test
