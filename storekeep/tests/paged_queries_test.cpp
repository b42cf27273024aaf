// Paged order and simple-order queries on a seeded orders.sqlite: paging,
// sorting, filtering, the failure reply, values that try to leave their
// literal, and the exact reply against golden files.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <regex>

#include "storekeep/dispatcher_storage.h"
#include "support/storage_fixture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

using qlm::utils::db::DispatcherStorage;
using nlohmann::json;
using namespace storekeep_test;
using qlm_test::TempDir;
using qlm_test::readText;

namespace {

// Runs paged queries and checks their JSON text replies. The PagedQueries fixture seeds a database
// before each of its tests, select() parses a reply, and idsOf() reduces it to the ids in reply
// order, so a wrong sort or page gives a different vector. A failure reply has no "list" and would
// make idsOf() throw, so callers assert on that key first. The golden-file test opens its own
// empty database and compares raw strings, because parsing would hide key order and spacing.
std::vector<std::string> idsOf(const json& reply) {
  std::vector<std::string> out;
  for (const auto& item : reply.at("list")) out.push_back(item.at("id").get<std::string>());
  return out;
}

// The explicit json::array calls keep the brace lists from being taken for objects, and dump()
// escapes quotes and NUL bytes in the value. ("id", "LIKE", "o0%") gives
// {"predicates":[["id","LIKE","o0%"]],"relation":"AND"}.
std::string where(const std::string& field, const std::string& op, const std::string& value) {
  return json{{"relation", "AND"}, {"predicates", json::array({json::array({field, op, value})})}}.dump();
}

// 25 orders o01..o25 with create_time 1..25 and terminate_time 25..1.
class PagedQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = DispatcherStorage::openAt(dir_.file("orders.sqlite"));
    // The two times run in opposite directions, so sorting by the wrong one reverses the ids. The
    // zero padding makes text order equal number order when a query sorts by id.
    for (int i = 1; i <= 25; ++i) {
      OrderDO o;
      o.id = (i < 10 ? "o0" : "o") + std::to_string(i);
      o.state = i % 2 ? "RUNNING" : "FINISHED";
      o.create_time = i;
      o.terminate_time = 26 - i;
      storage_->saveOrderDO(o);
    }
  }

  json select(int32_t page, int32_t size, const std::string& orderBy = "createTime",
              const std::string& order = "ascending", const std::string& whereText = "") {
    return json::parse(storage_->selectOrder(page, size, orderBy, order, whereText));
  }

  // Declared before storage_ so that it is destroyed after it; the directory must outlast the open
  // database.
  TempDir dir_;
  std::unique_ptr<DispatcherStorage> storage_;
};

}  // namespace

TEST_F(PagedQueries, PagesSortsAndCounts) {
  // Page 3 of 10 skips (3 - 1) * 10 = 20 rows and returns the remaining 5. With INT_MAX for both,
  // the skip is about 4.6e18, which needs 64-bit arithmetic.
  struct Case {
    const char* label;
    int32_t page;
    int32_t size;
    std::string orderBy;
    std::string order;
    std::vector<std::string> ids;
  } cases[] = {
      {"page 3 of 10 starts at the 21st", 3, 10, "createTime", "ascending", {"o21", "o22", "o23", "o24", "o25"}},
      {"size 0", 1, 0, "createTime", "ascending", {}},
      {"page 0 is the first page", 0, 3, "createTime", "ascending", {"o01", "o02", "o03"}},
      {"past the end", 4, 10, "createTime", "ascending", {}},
      {"descending", 1, 3, "createTime", "descending", {"o25", "o24", "o23"}},
      {"any other word descends", 1, 2, "createTime", "ASC", {"o25", "o24"}},
      {"snake case", 1, 2, "create_time", "ascending", {"o01", "o02"}},
      {"terminate time", 1, 2, "terminateTime", "ascending", {"o25", "o24"}},
      {"no 32-bit overflow", INT_MAX, INT_MAX, "createTime", "ascending", {}},
      {"negative page", INT_MIN, 2, "createTime", "ascending", {"o01", "o02"}},
  };
  for (const auto& c : cases) {
    const json reply = select(c.page, c.size, c.orderBy, c.order);
    ASSERT_TRUE(reply.contains("list")) << c.label << ": " << reply.dump();
    EXPECT_EQ(idsOf(reply), c.ids) << c.label;
    // The total counts matching rows, not returned ones, so it stays 25 for size 0 and past the
    // end.
    EXPECT_EQ(reply.at("total"), 25) << c.label;
    // The page comes back as it was sent, even when 0 or INT_MIN was served as the first page.
    EXPECT_EQ(reply.at("page"), c.page) << c.label;
    EXPECT_EQ(reply.at("size"), c.size) << c.label;
  }
}

TEST_F(PagedQueries, FailuresAnswerWithTheFailureObject) {
  // Field names are turned to snake case before the check, so the message says terminal_time for
  // terminalTime. Names inside a where clause meet the same check.
  const std::pair<json, std::string> cases[] = {
      {select(1, 10, "terminalTime"), "InvalidField: Order.terminal_time"},
      {select(1, 10, ""), "InvalidField: Order."},
      {select(1, 10, "priority"), "InvalidField: Order.priority"},
      {select(1, 10, "createTime", "ascending", where("id) --", "EQ", "1")), "InvalidField: Order.id) --"},
      {select(1, 10, "createTime", "ascending", "{not json"), "InvalidWhereClause: Invalid JSON."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.first.at("msg"), c.second);
    EXPECT_EQ(c.first.at("code"), 60001);
    // The time changes from run to run, so only its shape is compared.
    EXPECT_TRUE(std::regex_match(c.first.at("created_on").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(c.first.size(), 3u);
  }
  const json simple = json::parse(storage_->selectSimpleOrder(1, 10, "terminalTime", "", ""));
  EXPECT_EQ(simple.at("msg"), "InvalidField: SimpleOrder.terminal_time");
}

TEST_F(PagedQueries, WhereValuesMatchOnlyTheirLiteralText) {
  // The length 3 is passed because the constructor would otherwise stop at the NUL and store "a".
  // The lengths 12 and 3 also give the two rows their ids.
  for (const std::string& state : {std::string("x' OR '1'='1"), std::string("a\0b", 3)}) {
    OrderDO o;
    o.id = "odd-" + std::to_string(state.size());
    o.state = state;
    storage_->saveOrderDO(o);
  }
  // GT must compare numbers: as text, "3" is greater than "23" and o03 would match. IN splits at
  // the comma and drops the space after it.
  struct Case {
    std::string whereText;
    std::vector<std::string> ids;
  } cases[] = {
      {where("state", "EQ", "x' OR '1'='1"), {"odd-12"}},
      {where("state", "EQ", std::string("a\0b", 3)), {"odd-3"}},
      {where("state", "EQ", "a"), {}},
      {where("createTime", "GT", "23"), {"o24", "o25"}},
      {where("state", "IN", "nothing, x' OR '1'='1"), {"odd-12"}},
      {where("id", "LIKE", "o0%"), {"o01", "o02", "o03", "o04", "o05", "o06", "o07", "o08", "o09"}},
  };
  for (const auto& c : cases) {
    // A size of 100 holds all 27 rows, so the total must equal the length of the list.
    const json reply = select(1, 100, "id", "ascending", c.whereText);
    ASSERT_TRUE(reply.contains("list")) << reply.dump();
    EXPECT_EQ(idsOf(reply), c.ids) << c.whereText;
    EXPECT_EQ(reply.at("total"), c.ids.size()) << c.whereText;
  }
}

TEST_F(PagedQueries, StoredTextThatIsNotUtf8GivesTheFailureObject) {
  OrderDO o;
  o.id = "bad";
  // These bytes cannot occur in UTF-8. The save takes them, and the one bad row then fails the
  // whole reply.
  o.msg = "\xff\xfe";
  storage_->saveOrderDO(o);
  const json reply = json::parse(storage_->selectOrder(1, 100, "id", "ascending", ""));
  EXPECT_EQ(reply.at("code"), 60001);
  EXPECT_NE(reply.at("msg").get<std::string>().find("invalid UTF-8"), std::string::npos) << reply.dump();
}

TEST(PagedQueryReplies, MatchTheGoldenFilesByteForByte) {
  TempDir dir;
  auto storage = DispatcherStorage::openAt(dir.file("orders.sqlite"));
  EXPECT_EQ(storage->selectOrder(1, 20, "createTime", "descending", ""), R"({"list":[],"page":1,"size":20,"total":0})");

  OrderDO first = fullOrder("order-1");
  first.key_route = "LM1,,LM3";
  first.vehicle = "Lager Süd";
  storage->saveOrderDO(first);
  BlockDO b1 = fullBlock("order-1", "b1");
  b1.recognize = -1;
  BlockDO b2 = fullBlock("order-1", "b2");
  b2.recognize = 0;
  storage->saveBlockDO(b1);
  storage->saveBlockDO(b2);
  OrderDO second = fullOrder("order-2", "FINISHED");
  second.create_time += 10;
  second.key_route.clear();
  storage->saveOrderDO(second);
  storage->saveBlockDO(fullBlock("order-3", "b1"));  // a block of another order

  SimpleOrderDO simple = fullSimpleOrder("simple-1");
  simple.load_order_id = "order-1";
  // One simple order names an order that was not saved, the other has an empty load id, so the
  // golden file covers both.
  simple.unload_order_id = "missing";
  storage->saveSimpleOrderDO(simple);
  SimpleOrderDO empty = fullSimpleOrder("simple-2");
  empty.load_order_id.clear();
  empty.unload_order_id = "order-2";
  empty.create_time += 1;
  storage->saveSimpleOrderDO(empty);

  const std::string data = std::string(QLM_TEST_SOURCE_DIR) + "/data/";
  // The reply has no final newline but the golden file ends with one, so it is added here.
  EXPECT_EQ(storage->selectOrder(1, 20, "createTime", "ascending", "") + "\n", readText(data + "select_order.json"));
  EXPECT_EQ(storage->selectSimpleOrder(1, 20, "createTime", "ascending", "") + "\n",
            readText(data + "select_simple_order.json"));
}
