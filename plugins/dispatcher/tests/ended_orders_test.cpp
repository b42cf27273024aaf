// Ended orders leaving memory, over real orders in orders.sqlite: an ended
// order or simple order leaves once its retention has passed and nothing
// refers to it; commands and queries on one that left answer as while it
// was held (each case run twice, held and left, and the outcomes
// compared); ids never held in this run get the answer of an unknown id;
// and the orders held stay bounded over many orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "command_site.h"
#include "storekeep/dispatcher_storage.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

constexpr int64_t kSecondNs = 1000000000;

class EndedSite : public CommandSite {
 public:
  // One ended order o1 of R1 (outside id E1, not complete), the running
  // order o0 that R1 works on, and the finished simple order s1 of R2 with
  // its two finished orders; the scheduler has seen s1 end.
  void endedOrders() {
    addOrder("o0", "R1");
    d().m_order_manager.getOrder("o0")->syncOrderState(ORDERSTATE::RUNNING);
    h.robot("R1").curOrderId = "o0";
    addOrder("o1", "R1", {{"b1", "LM2", ""}, {"b2", "LM3", ""}}, "E1");
    RobotOrder& o1 = *d().m_order_manager.getOrder("o1");
    o1.setError(60001, "broken");
    o1.syncOrderState(ORDERSTATE::FINISHED);
    json simple = {{"id", "s1"}, {"fromLoc", "LM1"}, {"toLoc", "LM2"}, {"statePoster", ""}};
    d().m_schedule.addSimpleOrder(simple);
    SimpleOrder& s1 = *d().m_schedule.getSimpleOrder("s1");
    s1.setVehicle("R2");
    for (const char* half : {"s1_load", "s1_unload"}) {
      d().m_order_manager.setVehicle(half, "R2");
      d().m_order_manager.getOrder(half)->syncOrderState(ORDERSTATE::FINISHED);
    }
    s1.setOrderState(ORDERSTATE::FINISHED);
    scheduleCycle();
  }

  void scheduleCycle() {
    d().m_reboot_disconnect = false;
    d().m_schedule.run();
  }

  // The retention passes (the fake clock moves on) and the ended orders
  // that nothing refers to leave.
  void retentionPasses(int64_t seconds = 61) {
    h.clock.advanceNs(seconds * kSecondNs);
    d().evictEndedOrders();
  }

  bool held(const std::string& id) { return d().m_order_manager.getOrder(id) != nullptr; }
  bool heldSimple(const std::string& id) { return d().m_schedule.getSimpleOrder(id) != nullptr; }
};

// What a command or query changed and said, to compare a held side with a
// left one.
struct Outcome {
  std::vector<std::string> lines;  // log lines, reloads excepted
  std::vector<std::string> stored;  // the stored rows of the orders, simple order and robots
  std::vector<std::string> sent;    // robot requests published
  std::string reply;

  bool operator==(const Outcome& o) const {
    return lines == o.lines && stored == o.stored && sent == o.sent && reply == o.reply;
  }
};

// Wall-clock seconds (ten digits) differ between two runs of a case.
std::string withoutTimes(const std::string& text) {
  static const std::regex seconds("\\b1[0-9]{9}\\b|ExecutionTimeCost\\|[0-9]+");
  return std::regex_replace(text, seconds, "<time>");
}

std::string storedRows(const std::string& id) {
  auto& storage = qlm::utils::db::dispatcherStorage();
  if (auto order = storage.getOrder(id)) {
    std::string row = order->id + ":" + order->state + ":" + (order->complete ? "complete" : "open") + ":" +
                      order->block_id_list + ":" + order->vehicle + ":" + order->error;
    for (const auto& block : storage.getBlockDOsByOrderId(id)) row += " " + block.id + "=" + block.state;
    return withoutTimes(row);
  }
  if (auto simple = storage.getSimpleOrder(id)) return simple->id + ":" + simple->state + ":" + simple->robot_name;
  return id + ": none";
}

Outcome outcomeOf(EndedSite& s, const std::string& reply) {
  Outcome out;
  for (const auto& line : s.h.log.lines()) {
    // The storage's own timing lines come and go with the machine's load.
    if (line.message.find("[reloadEnded]") != std::string::npos || line.message.find("[DBTimeLogger]") == 0) continue;
    out.lines.push_back(withoutTimes(line.message));
  }
  for (const char* id : {"o0", "o1", "s1", "s1_load", "s1_unload"}) out.stored.push_back(storedRows(id));
  for (const char* robot : {"R1", "R2"}) {
    auto record = qlm::utils::db::dispatcherStorage().getRobot(robot);
    out.stored.push_back(std::string(robot) + ":" + std::to_string(record ? record->dispatchable : -1) + ":" +
                         std::to_string(static_cast<int>(s.h.robot(robot).dispatchable)));
  }
  out.sent = s.sentCodes();
  out.reply = reply;
  return out;
}

struct CommandCase {
  const char* what;
  std::function<std::string(EndedSite&)> act;  // the command or query; its reply, if any
};

// Runs the case on a site whose ended orders are held, or have left.
Outcome runSide(const CommandCase& c, bool left) {
  EndedSite s;
  s.endedOrders();
  if (left) {
    s.retentionPasses();
    EXPECT_FALSE(s.held("o1")) << c.what;
    EXPECT_FALSE(s.heldSimple("s1")) << c.what;
  } else {
    EXPECT_TRUE(s.held("o1")) << c.what;
  }
  s.h.capture.clear();
  s.h.log.clear();
  const std::string reply = c.act(s);
  return outcomeOf(s, reply);
}

json command(const char* name, json fields) {
  fields["command"] = name;
  return fields;
}

TEST(EndedOrdersTest, CommandsOnAnOrderThatLeftAnswerAsWhileItWasHeld) {
  auto run = [](json c) {
    return [c](EndedSite& s) {
      s.command(c);
      return std::string();
    };
  };
  auto intake = [](json c) {
    return [c](EndedSite& s) {
      s.d().m_schedule.setOrderList(c.dump());
      s.scheduleCycle();
      s.d().updateRobotOrder();
      return std::string();
    };
  };
  const std::vector<CommandCase> cases = {
      {"terminate, robot kept", run(command("terminate", {{"id", "o1"}, {"disableVehicle", false}}))},
      {"terminate, robot disabled with its current order",
       run(command("terminate", {{"id", "o1"}, {"disableVehicle", true}}))},
      {"terminate by list with an unknown id", run(command("terminate", {{"idList", {"zz", "o1", "s1_load"}}}))},
      {"terminate a simple order", run(command("terminate", {{"id", "s1"}, {"disableVehicle", true}}))},
      {"terminate an order of a simple order", run(command("terminate", {{"id", "s1_unload"}}))},
      {"markComplete by id", run(command("markComplete", {{"id", "o1"}}))},
      {"markComplete by list", run(command("markComplete", {{"idList", {"o1", "zz"}}}))},
      {"hand-over of an ended order", run(command("autoPark", {{"body", {{"id", "o1"}}}}))},
      {"an order posted again with a further block",
       [intake](EndedSite& s) {
         intake(command("addBlocks", {{"body", {{"id", "o1"}, {"blocks", {{{"blockId", "b3"}, {"location", "LM1"}}}}}}}))(s);
         EXPECT_EQ(s.d().m_order_manager.getOrder("o1")->blockIdList, (std::vector<std::string>{"b1", "b2", "b3"}));
         EXPECT_EQ(s.d().m_order_manager.getOrder("o1")->state, ORDERSTATE::FINISHED);
         return std::string();
       }},
      {"a simple order posted again", intake(command("setOrder", {{"body", {{"id", "s1"}, {"fromLoc", "LM2"},
                                                                             {"toLoc", "LM3"}}}}))},
      {"unknown ids", run(command("terminate", {{"idList", {"zz", "yy"}}}))},
  };
  for (const auto& c : cases) {
    const Outcome heldSide = runSide(c, false);
    const Outcome leftSide = runSide(c, true);
    EXPECT_EQ(heldSide.lines, leftSide.lines) << c.what;
    EXPECT_EQ(heldSide.stored, leftSide.stored) << c.what;
    EXPECT_EQ(heldSide.sent, leftSide.sent) << c.what;
  }
}

// The stored form shows errors as a text; the held one as a list.
json errorCodes(const json& document) {
  json codes = json::array();
  if (document.contains("errors")) {
    for (const auto& error : document["errors"]) codes.push_back(error["code"]);
  } else if (document.contains("error") && document["error"].is_string() && !document["error"].get<std::string>().empty()) {
    for (const auto& error : json::parse(document["error"].get<std::string>())) codes.push_back(error["code"]);
  }
  return codes;
}

// The keys an order's or simple order's document shows in both forms (the
// held one is the request as received, the stored one the form of the order
// lists), with the blocks' ids and states.
json documentCore(const json& document) {
  json core = json::object();
  if (!document.is_object()) return document;
  for (const char* key : {"id", "state", "complete", "externalId", "loadOrderId", "unloadOrderId"}) {
    if (document.contains(key)) core[key] = document[key];
  }
  // A simple order's robot is "robotName" in the stored form.
  core["vehicle"] = document.value("vehicle", document.value("robotName", std::string()));
  if (document.contains("blocks")) {
    for (const auto& block : document["blocks"]) core["blocks"].push_back({block["blockId"], block["state"]});
  }
  core["errors"] = errorCodes(document);
  return core;
}

TEST(EndedOrdersTest, QueriesOnAnOrderThatLeftShowWhatWasHeld) {
  const std::vector<CommandCase> cases = {
      {"selectOrder of an order", [](EndedSite& s) { return s.d().selectOrder("o1"); }},
      {"selectOrder of a simple order's order", [](EndedSite& s) { return s.d().selectOrder("s1_load"); }},
      {"selectOrder of a simple order", [](EndedSite& s) { return s.d().selectOrder("s1"); }},
      {"selectOrder of an unknown id", [](EndedSite& s) { return s.d().selectOrder("zz"); }},
      {"selectOrderByExternalId", [](EndedSite& s) {
         s.addOrder("o2", "R2", {{"b1", "LM2", ""}}, "E1");  // held on both sides
         return s.d().selectOrderByExternalId("E1");
       }},
      {"selectOrderByExternalId, no match", [](EndedSite& s) { return s.d().selectOrderByExternalId("E9"); }},
  };
  for (const auto& c : cases) {
    const std::string heldText = runSide(c, false).reply;
    const json held = json::parse(heldText.empty() ? "null" : heldText);
    const std::string leftText = runSide(c, true).reply;
    const json left = json::parse(leftText.empty() ? "null" : leftText);
    ASSERT_EQ(held.is_array(), left.is_array()) << c.what;
    if (held.is_array()) {
      ASSERT_EQ(held.size(), left.size()) << c.what;
      for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(documentCore(held[i]).dump(), documentCore(left[i]).dump()) << c.what << " " << i;
      }
    } else {
      EXPECT_EQ(documentCore(held).dump(), documentCore(left).dump()) << c.what;
    }
  }
}

TEST(EndedOrdersTest, EndedOrderStaysWhileAnythingRefersToIt) {
  struct Reference {
    const char* what;
    std::function<void(EndedSite&)> refer;
    std::function<void(EndedSite&)> release;
  };
  auto entry = [](const std::string& id) {
    ScheduleEntry e;
    e.orderId = id;
    return e;
  };
  const std::vector<Reference> references = {
      {"the robot's current order", [](EndedSite& s) { s.h.robot("R2").curOrderId = "o1"; },
       [](EndedSite& s) { s.h.robot("R2").curOrderId = "o0"; }},
      {"the robot's next order", [](EndedSite& s) { s.h.robot("R2").nextOrderId = "o1"; },
       [](EndedSite& s) { s.h.robot("R2").nextOrderId.clear(); }},
      {"the robot's last sent block", [](EndedSite& s) { s.h.robot("R2").lastSendOrderId = "o1"; },
       [](EndedSite& s) { s.h.robot("R2").lastSendOrderId.clear(); }},
      {"a schedule's current entry",
       [&](EndedSite& s) { s.d().m_schedule.robotSchedules["R2"].currentOrder = entry("o1"); },
       [](EndedSite& s) { s.d().m_schedule.robotSchedules["R2"].currentOrder = ScheduleEntry(); }},
      {"a schedule's future entry",
       [&](EndedSite& s) { s.d().m_schedule.robotSchedules["R2"].futureOrders.push_back(entry("o1")); },
       [](EndedSite& s) { s.d().m_schedule.robotSchedules["R2"].futureOrders.clear(); }},
      {"the orders waiting for their robot", [](EndedSite& s) { s.d().m_waited_orders.push_back("o1"); },
       [](EndedSite& s) { s.d().m_waited_orders.clear(); }},
      {"the resumed unloads", [](EndedSite& s) { s.d().m_resumed_unloads.push_back("o1"); },
       [](EndedSite& s) { s.d().m_resumed_unloads.clear(); }},
  };
  for (const auto& r : references) {
    EndedSite s;
    s.endedOrders();
    r.refer(s);
    s.retentionPasses();
    EXPECT_TRUE(s.held("o1")) << r.what;
    EXPECT_TRUE(s.held("o0")) << "a running order never leaves";
    r.release(s);
    s.retentionPasses(30);
    EXPECT_TRUE(s.held("o1")) << r.what << ": looked at again one retention after it was still needed";
    s.retentionPasses(31);
    EXPECT_FALSE(s.held("o1")) << r.what;
  }

  // A simple order stays while one of its orders runs, and its orders stay
  // while it is held.
  EndedSite s;
  s.endedOrders();
  s.d().m_order_manager.getOrder("s1_unload")->state = ORDERSTATE::RUNNING;
  s.retentionPasses();
  EXPECT_TRUE(s.heldSimple("s1"));
  EXPECT_TRUE(s.held("s1_load")) << "its simple order is held";
  EXPECT_FALSE(s.held("o1"));
  s.d().m_order_manager.getOrder("s1_unload")->syncOrderState(ORDERSTATE::FINISHED);
  s.retentionPasses();
  EXPECT_FALSE(s.heldSimple("s1"));
  EXPECT_TRUE(s.d().m_schedule.simpleOrderOfOrder.empty());
  EXPECT_FALSE(s.held("s1_load")) << "its orders leave with it";
  EXPECT_FALSE(s.held("s1_unload"));
}

TEST(EndedOrdersTest, EndedOrderStaysForItsRetentionAndUntilItsEndIsStored) {
  EndedSite s;
  s.h.setParam("EndedOrderRetention", 600);
  s.endedOrders();
  s.retentionPasses(599);
  EXPECT_TRUE(s.held("o1"));
  EXPECT_TRUE(s.heldSimple("s1"));
  s.retentionPasses(2);
  EXPECT_FALSE(s.held("o1"));
  EXPECT_FALSE(s.heldSimple("s1"));

  // A pass whose writes are not stored lets nothing leave.
  EndedSite failing;
  failing.h.setParam("EndedOrderRetention", 0);
  failing.endedOrders();
  auto& storage = qlm::utils::db::dispatcherStorage();
  storage.holdWrites();
  failing.d().m_order_manager.getOrder("o0")->syncOrderState(ORDERSTATE::FINISHED);
  failing.h.robot("R1").curOrderId.clear();
  failing.h.clock.advanceNs(2 * kSecondNs);
  ASSERT_EQ(storage.getOrder("o0")->state, "RUNNING") << "its end is not stored yet";
  EXPECT_TRUE(failing.held("o0"));
  ASSERT_TRUE(storage.commitWrites());
  failing.h.pass();
  EXPECT_FALSE(failing.held("o0"));
  EXPECT_FALSE(failing.held("o1"));
}

TEST(EndedOrdersTest, HeldOrdersStayBoundedOverManyOrders) {
  EndedSite s;
  s.h.setParam("EndedOrderRetention", 5);
  s.d().m_reboot_disconnect = false;
  size_t most = 0;
  size_t mostSimple = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "g" + std::to_string(i);
    if (i % 2 == 0) {
      json simple = {{"id", id}, {"fromLoc", "LM1"}, {"toLoc", "LM2"}, {"statePoster", ""}};
      s.d().m_schedule.addSimpleOrder(simple);
      for (const std::string& half : {id + "_load", id + "_unload"}) {
        s.d().m_order_manager.getOrder(half)->syncOrderState(i % 4 == 0 ? ORDERSTATE::FINISHED : ORDERSTATE::STOPPED);
      }
      s.d().m_schedule.getSimpleOrder(id)->setOrderState(ORDERSTATE::FINISHED);
    } else {
      s.addOrder(id, "R2");
      s.command(command("terminate", {{"id", id}, {"disableVehicle", false}}));
    }
    s.scheduleCycle();
    s.retentionPasses(1);
    most = std::max(most, s.d().m_order_manager.orders.size());
    mostSimple = std::max(mostSimple, s.d().m_schedule.simpleOrders.size());
  }
  EXPECT_LE(most, 20u) << "about one retention's worth of ended orders";
  EXPECT_LE(mostSimple, 8u);
  s.retentionPasses(20);
  EXPECT_EQ(s.d().m_order_manager.orders.size(), 0u);
  EXPECT_EQ(s.d().m_schedule.simpleOrders.size(), 0u);
  EXPECT_EQ(s.d().m_schedule.simpleOrderOfOrder.size(), 0u);
  EXPECT_EQ(s.d().m_order_manager.endedWaiting(), 0u);
  EXPECT_EQ(s.d().m_schedule.endedSimpleOrdersWaiting(), 0u);
}

}  // namespace
}  // namespace dispatcher_test
