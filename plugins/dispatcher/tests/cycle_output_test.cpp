// The output step of a pass as the capture plug-in receives it: the
// dispatcher status per robot with its current order (its text kept while
// the order stays the same) and occupied resources, the robots' errors in the process-wide error table and the
// error of robots still disconnected after a start.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "command_site.h"
#include "support/json_generator.h"
#include "traffic/robot_requests.h"
#include "utils/error_codes.h"

namespace dispatcher_test {
namespace {

using nlohmann::json;

// Deriving from CommandSite gives each test its own site, but the error table read by errorCount
// belongs to the process and is not part of that site.
class CycleOutputTest : public ::testing::Test, public CommandSite {
 protected:
  // The robots' entries of the last status published.
  std::vector<qlm::protocol::vyr::Message_RobotdispatcherStauts> lastStatus() {
    const auto statuses = h.capture.statuses();
    if (statuses.empty()) return {};
    // Copies the entries, because statuses is a local copy that ends with this function.
    return {statuses.back().robots().begin(), statuses.back().robots().end()};
  }

  // Tells how often an error was raised, not whether its text is right; 0 when the code is not in
  // the table.
  size_t errorCount(uint16_t code) {
    const auto errors = qlm::ErrorCodes::Instance()->errors();
    auto it = errors.find(code);
    return it == errors.end() ? 0 : it->second.count();
  }
};

TEST_F(CycleOutputTest, StatusReportsEachRobotsOrderFlagsAndOccupiedResources) {
  RobotOrder& order = addOrder("o1", "R1");
  order.setError(52200, "a");
  Robot& r1 = h.robot("R1");
  r1.curOrderId = "o1";
  r1.dispatchable = kIgnored;
  r1.paused = true;
  r1.controlState = kLockedByOther;
  r1.heldBlockGroups = {"BG1", "BG2"};
  r1.avoiding = true;
  r1.avoidCenterX = 1.5;
  r1.avoidCenterY = 2;
  r1.avoidRadius = 0.5;
  // LM1 and LM2 are points 1 and 2; point 7 is not on the map.
  r1.occupiedPath.segments = {{1, 2, 0.25, 1.0}, {2, 7, 0.0, 0.5}, {-1, -1, 0.0, 1.0}};
  h.robot("R2").curOrderId = "gone";
  // Runs the output step alone, with no robot report before it. That is why R1 is expected to be
  // disconnected and to have an invalid map below, although nothing here sets those flags.
  d().postProcess();

  const auto robots = lastStatus();
  ASSERT_EQ(robots.size(), 3u);
  EXPECT_EQ(robots[0].uuid(), "R1");
  EXPECT_EQ(robots[1].uuid(), "R2");
  const auto& s1 = robots[0];
  const json current = json::parse(s1.cur_order());
  EXPECT_EQ(current["id"], "o1");
  EXPECT_EQ(current["state"], "TOBEDISPATCHED");
  EXPECT_EQ(current["errors"].size(), 1u);
  // Both lists are empty, yet they must be present as arrays, so that a reader of the status need
  // not handle a missing key.
  EXPECT_TRUE(current["warnings"].is_array() && current["notices"].is_array());
  EXPECT_TRUE(s1.procbusiness());
  EXPECT_TRUE(s1.paused());
  EXPECT_EQ(s1.undispatchable_reason().dispatchable_status(), 2);
  EXPECT_EQ(s1.undispatchable_reason().unlock(), 1u);
  EXPECT_TRUE(s1.undispatchable_reason().suspended());
  EXPECT_TRUE(s1.undispatchable_reason().disconnect());
  EXPECT_TRUE(s1.undispatchable_reason().cur_map_invalid());
  ASSERT_EQ(s1.area_resources_occupied_size(), 1);
  const auto& area = s1.area_resources_occupied(0);
  ASSERT_EQ(area.blocks_occupied_size(), 2);
  EXPECT_EQ(area.blocks_occupied(1).name(), "BG2");
  EXPECT_DOUBLE_EQ(area.avoidobs_area_occupied().x(), 1.5);
  EXPECT_DOUBLE_EQ(area.avoidobs_area_occupied().radius(), 0.5);
  ASSERT_EQ(area.path_occupied_size(), 2) << "the closing entry is left out";
  EXPECT_EQ(area.path_occupied(0).source_id(), "LM1");
  EXPECT_EQ(area.path_occupied(0).end_id(), "LM2");
  EXPECT_DOUBLE_EQ(area.path_occupied(0).start_percentage(), 0.25);
  EXPECT_DOUBLE_EQ(area.path_occupied(0).end_percentage(), 1.0);
  EXPECT_EQ(area.path_occupied(1).end_id(), "") << "a point not on the map has no name";
  // The log gives the path by point numbers, so point 7 can still be read there although its name
  // in the status is empty.
  EXPECT_EQ(h.log.containing("[R1][OccupyRes||1|block:(BG1)(BG2)|avoid:(1.5,2,0.5)|path:(1,2,0.25,1)(2,7,0,0.5)]").size(),
            1u);

  const auto& s2 = robots[1];
  // R2 names an order the manager does not have. It is reported as having no order, with an empty
  // text and no business, and the log line below tells why.
  EXPECT_EQ(s2.cur_order(), "");
  EXPECT_FALSE(s2.procbusiness());
  // A radius of -1 marks a robot that is not avoiding anything; 0 would still look like an area.
  EXPECT_DOUBLE_EQ(s2.area_resources_occupied(0).avoidobs_area_occupied().radius(), -1.0);
  EXPECT_EQ(h.log.containing("[R2][OccupyRes||1|block:|avoid:(0,0,-1)|path:]").size(), 1u);
  EXPECT_EQ(h.log.containing("[R2][robotOrderStatus|0|0|false|4|false|cannot find order v1]").size(), 1u);
  EXPECT_TRUE(h.capture.commands().empty()) << "no robot has move tasks";
}

// The order text as the status carried it when every pass built it anew:
// the reference for the texts kept from pass to pass.
std::string rebuiltOrderText(const RobotOrder& order) {
  // A copy: getMessagesJSON writes the errors, warnings and notices into it, and the order's own
  // document must stay as it is for the comparison to mean anything.
  json document = order.orderJson();
  order.getMessagesJSON(document);
  return compactJson(document);
}

TEST_F(CycleOutputTest, KeptOrderTextsEqualAFullRebuildOverASequenceOfChanges) {
  RobotOrder& o1 = addOrder("o1", "R1");
  RobotOrder& o2 = addOrder("o2", "R2", {{"b1", "LM2", ""}, {"b2", "LM3", ""}});
  Robot& r1 = h.robot("R1");
  Robot& r2 = h.robot("R2");
  r1.curOrderId = "o1";
  r2.curOrderId = "o2";
  RobotOrder aside;
  // The rows build on one another, so their order matters: "the copy put back" needs the copy
  // taken earlier. The number rows aim at values that compare equal in JSON but are written
  // differently, such as 1 and 1.0 or 0.0 and -0.0; a kept text chosen by plain equality would be
  // out of date there.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"order state", [&] { o1.syncOrderState(ORDERSTATE::RUNNING); }},
      {"error", [&] { o1.setError(52200, "a"); }},
      {"the same error again", [&] { o1.setError(52200, "a"); }},
      {"error text", [&] { o1.setError(52200, "b"); }},
      {"warning and notice", [&] {
         o2.setWarning(7, "w");
         o2.setNotice(8, "n");
       }},
      {"error cleared", [&] { o1.clearError(52200); }},
      {"a copy kept aside", [&] { aside = o1; }},
      {"block state", [&] { o2.syncBlockState(ORDERSTATE::RUNNING); }},
      {"more blocks", [&] {
         json blocks = json::array({{{"blockId", "b3"}, {"location", "LM1"}, {"binTask", ""}}});
         o2.addBlock(blocks);
       }},
      {"complete", [&] { o2.markComplete(); }},
      {"whole number", [&] { o1.editOrderJson()["weight"] = 1; }},
      {"the same as a fraction", [&] { o1.editOrderJson()["weight"] = 1.0; }},
      {"zero", [&] { o1.editOrderJson()["weight"] = 0.0; }},
      {"negative zero", [&] { o1.editOrderJson()["weight"] = -0.0; }},
      {"text in place of a number", [&] { o1.editOrderJson()["weight"] = "1"; }},
      {"the copy put back", [&] { o1 = aside; }},
      {"changed twice between passes, then put back", [&] {
         // The document ends as it was before the row, but the text kept by the pass in between
         // was built with weight 2. Going by the document of an earlier pass would miss that the
         // text has to be built again.
         aside = o1;
         o1.editOrderJson()["weight"] = 2;
         d().postProcess();
         o1.editOrderJson()["weight"] = 3;
         o1 = aside;
       }},
      {"robots swap orders", [&] {
         // Neither order changes here, only who carries it, so a text kept for a robot must also
         // be tied to the order it was built from.
         r1.curOrderId = "o2";
         r2.curOrderId = "o1";
       }},
      {"a robot without an order", [&] { r1.curOrderId = "gone"; }},
      {"two robots on one order", [&] {
         r1.curOrderId = "o1";
         h.robot("R3").curOrderId = "o1";
       }},
      {"state of the shared order", [&] { o1.syncOrderState(ORDERSTATE::FINISHED); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.first);
    change.second();
    d().postProcess();
    // One entry per robot in every pass's message, nothing left from the last.
    ASSERT_EQ(lastStatus().size(), d().m_robots.size());
    size_t withOrder = 0;
    for (const auto& status : lastStatus()) {
      // Gives null for the id "gone", for a robot without an order and for no other reason in this
      // sequence; the expected text is then empty.
      const RobotOrder* order = d().m_order_manager.getOrder(h.robot(status.uuid()).getCurOrderId());
      EXPECT_EQ(status.cur_order(), order ? rebuiltOrderText(*order) : std::string()) << status.uuid();
      if (order) ++withOrder;
    }
    // Also checks that a text is dropped: when R1 changes to "gone", its entry has to go. Two
    // robots on one order count twice, as the texts are kept per robot.
    EXPECT_EQ(d().m_order_texts.size(), withOrder) << "only the robots with an order keep a text";
  }
}

// Generated changes to two orders' documents, pass after pass (some passes
// change nothing, some only how a number is written): every text sent is
// the one a full rebuild gives.
TEST_F(CycleOutputTest, KeptOrderTextsEqualAFullRebuildOverGeneratedDocuments) {
  RobotOrder& o1 = addOrder("o1", "R1");
  RobotOrder& o2 = addOrder("o2", "R2");
  h.robot("R1").curOrderId = "o1";
  h.robot("R2").curOrderId = "o2";
  JsonGenerator generate(7);
  for (int pass = 0; pass < 300; ++pass) {
    SCOPED_TRACE(pass);
    RobotOrder& order = pass % 2 ? o1 : o2;
    // Passes divisible by 5 leave both documents alone, so the kept text is used again. Otherwise
    // odd passes edit o1 and even ones o2: pass 7 alters the "extra" of o1, while pass 9 replaces
    // it with a new document.
    if (pass % 5 != 0) {
      // Falls back to null the first time, before the order has an "extra".
      const json kept = order.orderJson().value("extra", json());
      order.editOrderJson()["extra"] = pass % 3 ? generate.changed(kept) : generate.document(3);
    }
    d().postProcess();
    for (const auto& status : lastStatus()) {
      const RobotOrder* current = d().m_order_manager.getOrder(h.robot(status.uuid()).getCurOrderId());
      ASSERT_EQ(status.cur_order(), current ? rebuiltOrderText(*current) : std::string()) << status.uuid();
    }
  }
}

TEST_F(CycleOutputTest, RobotErrorsAreJoinedIntoOneEntrySetOnceAndClearedWhenNoRobotHasAText) {
  // No orders with these ids exist. Only the id is needed, as it becomes the middle part of
  // (robot:order:text).
  h.robot("R1").curOrderId = "o1";
  h.robot("R2").curOrderId = "o2";
  for (int pass = 0; pass < 2; ++pass) {
    h.robot("R1").errorMsgs = {{52105, "t1"}};
    h.robot("R2").errorMsgs = {{52105, "t2"}};
    // R2 carries the code in errorCodes as well as in errorMsgs; the joined text must still name
    // it once.
    h.robot("R2").errorCodes = {52105};
    d().postProcess();
  }
  EXPECT_EQ(raisedErrorText(52105), "(R1:o1:t1)(R2:o2:t2)");
  EXPECT_EQ(errorCount(52105), 1u) << "an unchanged text is not raised again";
  // Taking one robot out changes the joined text, so the entry is raised a second time with what
  // remains. It is removed only when the last text is gone.
  h.robot("R2").errorMsgs.clear();
  d().postProcess();
  EXPECT_EQ(raisedErrorText(52105), "(R1:o1:t1)");
  EXPECT_EQ(errorCount(52105), 2u);
  h.robot("R1").errorMsgs.clear();
  d().postProcess();
  EXPECT_EQ(raisedErrorText(52105), "<none>");
}

TEST_F(CycleOutputTest, RobotsDisconnectedAfterTheStartAreRaisedUntilTheyAllReport) {
  h.robot("R1").dispatchable = kUndispatchable;
  h.robot("R3").dispatchable = kIgnored;  // ignored robots are not waited for
  for (int pass = 0; pass < 2; ++pass) {
    // Only R2 reports. R1 is undispatchable but not ignored, so it is still waited for and is the
    // one robot named in the error.
    h.fleet.publishRobots({ready("R2")});
    h.pass();
  }
  EXPECT_EQ(raisedErrorText(52113), "Unignore robot is disconnect: (R1 is unignore and undispatchable)");
  EXPECT_EQ(errorCount(52113), 1u);
  // R3 has still not reported, and the error ends all the same, because an ignored robot does not
  // hold it up.
  h.fleet.publishRobots({ready("R1"), ready("R2")});
  h.pass();
  EXPECT_EQ(raisedErrorText(52113), "<none>");
}

}  // namespace
}  // namespace dispatcher_test
