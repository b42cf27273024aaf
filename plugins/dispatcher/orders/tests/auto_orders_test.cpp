// Charge, park and movable park orders made by the order manager, with a
// fake dispatcher holding a small road network.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "orders/order_manager.h"
#include "support/orders_fixture.h"

using nlohmann::json;
using orders_test::FakeHost;
using orders_test::OrdersTest;

namespace {

// The type test comes first because get<std::string>() throws on a non-string; a missing or
// numeric id thus fails the expectation instead of ending the test. The pattern must match the
// whole text, in lower case, with 4 as the version digit and 8, 9, a or b as the variant digit.
bool isUuid4(const json& id) {
  static const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return id.is_string() && std::regex_match(id.get<std::string>(), form);
}

class AutoOrdersTest : public OrdersTest {
 protected:
  void SetUp() override {
    OrdersTest::SetUp();
    // CP1 ends a spur behind LM2; CP4 lies between LM2 and LM3; CP5 ends a
    // spur behind LM6, which R1's current map does not show.
    host.addPoint("g1", 1, "CP1", {2});
    // The number list holds the ids of neighbouring points. CP1 has one neighbour and counts as a
    // leaf, while CP4 has two and does not, which decides whether a waiting step is put first.
    host.addPoint("g1", 2, "LM2", {1, 3, 4});
    host.addPoint("g1", 3, "LM3", {2, 4});
    host.addPoint("g1", 4, "CP4", {2, 3});
    host.addPoint("g1", 5, "CP5", {6});
    host.addPoint("g1", 6, "LM6", {5});
    // LM6 stays in the road network but is missing from the robot's map, so CP5 passes the leaf
    // test and fails only at the later lookup of its neighbour, logged as "failed|3|6".
    host.hiddenPoints.insert(6);
    // R2 belongs to a group that has no points, and R9 is left out altogether; the two give the
    // separate failures 1 and 0 in the charge cases.
    host.robotGroups = {{"R1", "g1"}, {"R2", "g2"}};
  }

  // The common shape of every made order, and the stored order and blocks.
  void expectOrder(const json& command, const std::string& robot, int storedType) {
    const json& body = command["body"];
    EXPECT_TRUE(isUuid4(body["id"])) << body["id"];
    EXPECT_EQ(body["priority"], 1);
    EXPECT_EQ(body["vehicle"], robot);
    EXPECT_EQ(body["complete"], true);
    for (const json& block : body["blocks"]) {
      EXPECT_TRUE(isUuid4(block["blockId"])) << block;
      EXPECT_EQ(block["state"], "CREATED");
      EXPECT_EQ(block["containerName"], "");
    }
    // The row is looked up by the id in the returned JSON, which proves that the caller and the
    // database speak of the same order.
    const auto stored = storedOrder(body["id"]);
    EXPECT_EQ(stored.state, "TOBEDISPATCHED");
    EXPECT_EQ(stored.type, storedType);
    EXPECT_EQ(stored.vehicle, robot);
    EXPECT_EQ(storedBlocks(body["id"]).size(), body["blocks"].size());
    // Making an order writes it to storage but does not hold it in memory; a caller that wants it
    // managed has to pass the body to addOrder.
    EXPECT_TRUE(manager.orders.empty()) << "made, not added";
  }

  // Flattens each block to "location:operation" so that a whole route compares as one list. A
  // block without an operation keeps the colon, as in "PP1:".
  static std::vector<std::string> steps(const json& command) {
    std::vector<std::string> out;
    for (const json& block : command["body"]["blocks"])
      out.push_back(block["location"].get<std::string>() + ":" + block.value("operation", std::string()));
    return out;
  }

  // Must stay declared before manager, which takes its address on construction; members are
  // destroyed in reverse order, so the host also outlives the manager.
  FakeHost host;
  OrderManager manager{&host};
};

TEST_F(AutoOrdersTest, ChargeOrderWaitsFirstAtTheNeighbourOfALeafChargePoint) {
  // The first three cases get a waiting step at LM2 before the charging step. In the others the
  // support step cannot be made, and the order still comes out with the charging step alone, the
  // reason being left in the log.
  const struct {
    const char* label;
    const char* point;
    const char* robot;
    ChargeType type;
    const char* command;  // "" for none
    std::vector<std::string> steps;
    const char* logged;
  } cases[] = {
      {"leaf, charge when needed", "CP1", "R1", ChargeType::CHARGENEED, "ChargeNeed", {"LM2:Wait", "CP1:Charge"},
       "make support block"},
      {"leaf, charge only", "CP1", "R1", ChargeType::CHARGEONLY, "ChargeOnly", {"LM2:Wait", "CP1:Charge"},
       "make support block"},
      {"leaf, plain kind", "CP1", "R1", ChargeType::NORMAL, "", {"LM2:Wait", "CP1:Charge"}, "make support block"},
      {"two neighbours", "CP4", "R1", ChargeType::CHARGENEED, "ChargeNeed", {"CP4:Charge"},
       "is not a leaf charge point|4|CP4"},
      {"robot the dispatcher does not hold", "CP1", "R9", ChargeType::CHARGEONLY, "ChargeOnly", {"CP1:Charge"},
       "failed|0|R9"},
      {"group without a road network", "CP1", "R2", ChargeType::CHARGEONLY, "ChargeOnly", {"CP1:Charge"},
       "failed|1|g2"},
      {"point not in the network", "CPX", "R1", ChargeType::CHARGEONLY, "ChargeOnly", {"CPX:Charge"},
       "failed|2|CPX"},
      {"neighbour missing from the robot's map", "CP5", "R1", ChargeType::CHARGEONLY, "ChargeOnly",
       {"CP5:Charge"}, "failed|3|6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log is shared by all cases, so without clearing it a line from an earlier case could
    // satisfy the last check.
    log.clear();
    // Starting from a string shows that the generator replaces whatever the caller's variable
    // held; adding keys to a string value would throw.
    json command = "left over";
    json& returned = manager.generateChargeOrder(command, c.point, c.robot, c.type);
    EXPECT_EQ(&returned, &command);
    if (*c.command)
      EXPECT_EQ(command["command"], c.command);
    else
      EXPECT_FALSE(command.contains("command"));
    // With a command name the object has "command" and "body"; the plain kind has "body" alone, so
    // no empty command may be written.
    EXPECT_EQ(command.size(), *c.command ? 2u : 1u);
    EXPECT_EQ(steps(command), c.steps);
    expectOrder(command, c.robot, static_cast<int>(c.type));
    EXPECT_FALSE(log.containing(std::string("[generateChargeOrder][") + c.logged).empty());
  }
}

TEST_F(AutoOrdersTest, ParkOrdersHaveOneStepWithoutOperation) {
  json park;
  manager.generateParkOrder(park, "PP1", "R1");
  EXPECT_EQ(park["command"], "autoPark");
  EXPECT_EQ(steps(park), std::vector<std::string>{"PP1:"});
  // steps() turns a missing operation and an empty one into the same text, so the absence of the
  // key needs its own check.
  EXPECT_FALSE(park["body"]["blocks"][0].contains("operation"));
  expectOrder(park, "R1", 1);

  json movable;
  manager.generateMovableParkOrder(movable, "R2");
  EXPECT_EQ(movable["command"], "MovablePark");
  // A movable park order names no real point: this fixed text stands in the location, and the
  // caller passes only the robot.
  EXPECT_EQ(steps(movable), std::vector<std::string>{"MAPF MOVABLE TARGET:"});
  expectOrder(movable, "R2", 1);
}

TEST_F(AutoOrdersTest, EveryCallMakesNewIds) {
  json first, second;
  manager.generateChargeOrder(first, "CP1", "R1", ChargeType::CHARGENEED);
  manager.generateChargeOrder(second, "CP1", "R1", ChargeType::CHARGENEED);
  EXPECT_NE(first["body"]["id"], second["body"]["id"]);
  EXPECT_NE(first["body"]["blocks"][0]["blockId"], second["body"]["blocks"][0]["blockId"]);
  EXPECT_NE(first["body"]["blocks"][0]["blockId"], first["body"]["blocks"][1]["blockId"]);
  // Both orders were stored although neither was added to the manager; equal ids would have left a
  // single row or failed.
  EXPECT_EQ(cell("SELECT count(*) FROM \"Order\""), "2");
}

}  // namespace
