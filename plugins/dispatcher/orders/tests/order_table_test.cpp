// The order table against a plain ordered map of the same orders: generated
// runs of mixed changes and look-ups, compared after every step (contents,
// order, every look-up, and that a found order is the very object the table
// walks to).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "orders/order_table.h"

namespace {

using Reference = std::map<std::string, int>;  // id -> mark of the order held

RobotOrder markedOrder(const std::string& id, int mark) {
  RobotOrder order;
  order.id = id;
  order.priority = mark;
  return order;
}

// The table holds the reference's ids in the same order with the same marks;
// every id (held or not) is found, counted and reached by at() alike, and a
// found order is the node the walk reaches.
void expectSame(const OrderTable& table, const Reference& ref, const std::vector<std::string>& ids,
                const std::string& step) {
  ASSERT_EQ(table.size(), ref.size()) << step;
  ASSERT_EQ(table.empty(), ref.empty()) << step;
  auto r = ref.begin();
  for (auto t = table.begin(); t != table.end(); ++t, ++r) {
    ASSERT_EQ(t->first, r->first) << step;
    ASSERT_EQ(t->second.priority, r->second) << step << " id " << r->first;
    ASSERT_EQ(t->second.id, r->first) << step;
    const auto found = table.find(t->first);
    ASSERT_TRUE(found == t) << step << " id " << r->first;
    ASSERT_EQ(&table.at(t->first), &t->second) << step;
  }
  for (const auto& id : ids) {
    const bool held = ref.count(id) > 0;
    ASSERT_EQ(table.count(id), held ? 1u : 0u) << step << " id " << id;
    ASSERT_EQ(table.find(id) != table.end(), held) << step << " id " << id;
    if (!held) {
      ASSERT_THROW(table.at(id), std::out_of_range) << step << " id " << id;
    }
  }
}

std::vector<std::string> idPool(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back("order-" + std::to_string(1000 + i * 7 % n));
  return ids;
}

// One generated run: each step is one change or look-up picked at random
// over a small id pool, so ids are erased and added again often.
void runMixed(unsigned seed, int steps) {
  const std::vector<std::string> ids = idPool(40);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<size_t> pickId(0, ids.size() - 1);
  std::uniform_int_distribution<int> pickOp(0, 99);
  OrderTable table;
  Reference ref;
  // Orders held by pointer across steps, as the dispatcher holds them across
  // a pass: each must stay the same object until its id is erased.
  std::map<std::string, RobotOrder*> held;
  // Orders found with the removal stamp of the time: while the stamp stays,
  // each must still be held at the same place.
  std::map<std::string, std::pair<uint64_t, RobotOrder*>> stamped;
  int mark = 0;
  for (int step = 0; step < steps; ++step) {
    const std::string& id = ids[pickId(rng)];
    const int op = pickOp(rng);
    const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    if (op < 30) {  // emplace by copy
      const auto added = table.emplace(id, markedOrder(id, ++mark));
      const auto expected = ref.emplace(id, mark);
      ASSERT_EQ(added.second, expected.second) << what;
      ASSERT_EQ(added.first->first, id) << what;
    } else if (op < 40) {  // emplace in place
      const auto added =
          table.emplace(std::piecewise_construct, std::forward_as_tuple(id), std::forward_as_tuple());
      if (added.second) {
        added.first->second.id = id;
        added.first->second.priority = ++mark;
      }
      ASSERT_EQ(added.second, ref.emplace(id, mark).second) << what;
    } else if (op < 55) {  // erase by id
      ASSERT_EQ(table.erase(id), ref.erase(id)) << what;
      held.erase(id);
    } else if (op < 65) {  // erase by iterator, the next one returned
      auto it = table.find(id);
      auto r = ref.find(id);
      ASSERT_EQ(it == table.end(), r == ref.end()) << what;
      if (it != table.end()) {
        auto next = table.erase(it);
        auto refNext = ref.erase(r);
        ASSERT_EQ(next == table.end(), refNext == ref.end()) << what;
        if (next != table.end()) {
          ASSERT_EQ(next->first, refNext->first) << what;
        }
        held.erase(id);
      }
    } else if (op < 75) {  // operator[]: an empty order when absent
      RobotOrder& order = table[id];
      auto r = ref.find(id);
      if (r == ref.end()) {
        ASSERT_EQ(order.id, "") << what;
        order.id = id;
        order.priority = ++mark;
        ref.emplace(id, mark);
      } else {
        ASSERT_EQ(order.priority, r->second) << what;
      }
    } else if (op < 77) {  // clear
      table.clear();
      ref.clear();
      held.clear();
    } else {  // look-up; remember the order to check it stays put
      auto it = table.find(id);
      ASSERT_EQ(it == table.end(), ref.count(id) == 0) << what;
      if (it != table.end()) {
        held[id] = &it->second;
        stamped[id] = {table.removalStamp(), &it->second};
      }
    }
    expectSame(table, ref, ids, what);
    for (auto it = stamped.begin(); it != stamped.end();) {
      if (it->second.first != table.removalStamp()) {
        it = stamped.erase(it);
        continue;
      }
      ASSERT_EQ(ref.count(it->first), 1u) << what << " id " << it->first << " left, the stamp stayed";
      ASSERT_EQ(&table.find(it->first)->second, it->second.second) << what << " id " << it->first;
      ++it;
    }
    for (const auto& [heldId, order] : held) {
      ASSERT_EQ(&table.find(heldId)->second, order) << what << " id " << heldId << " moved";
    }
  }
}

TEST(OrderTableTest, MixedChangesMatchAnOrderedMap) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    runMixed(seed, 600);
    if (HasFatalFailure()) return;
  }
}

// An erase then an add of another id keeps the size, so nothing but the
// index itself may tell that the erased order is gone.
TEST(OrderTableTest, EraseThenAddOfAnotherIdForgetsTheErased) {
  for (const bool byIterator : {false, true}) {
    OrderTable table;
    table.emplace("a", markedOrder("a", 1));
    table.emplace("b", markedOrder("b", 2));
    if (byIterator) {
      table.erase(table.find("a"));
    } else {
      table.erase("a");
    }
    table.emplace("c", markedOrder("c", 3));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.count("a"), 0u) << byIterator;
    EXPECT_TRUE(table.find("a") == table.end()) << byIterator;
    EXPECT_EQ(table.find("c")->second.priority, 3) << byIterator;
    table.emplace("a", markedOrder("a", 4));
    EXPECT_EQ(table.at("a").priority, 4) << "the new order, not the erased one";
    std::vector<std::string> walked;
    for (const auto& entry : table) walked.push_back(entry.first);
    EXPECT_EQ(walked, (std::vector<std::string>{"a", "b", "c"}));
  }
}

// A copy or a moved table looks up its own orders, never the source's.
TEST(OrderTableTest, CopiesAndMovesIndexTheirOwnOrders) {
  OrderTable source;
  source.emplace("a", markedOrder("a", 1));
  source.emplace("b", markedOrder("b", 2));
  OrderTable copy(source);
  EXPECT_NE(&copy.at("a"), &source.at("a"));
  source.erase("a");
  EXPECT_EQ(copy.at("a").priority, 1);
  OrderTable assigned;
  assigned.emplace("z", markedOrder("z", 9));
  assigned = copy;
  EXPECT_EQ(assigned.count("z"), 0u);
  EXPECT_NE(&assigned.at("b"), &copy.at("b"));
  const RobotOrder* b = &copy.at("b");
  OrderTable moved(std::move(copy));
  EXPECT_EQ(&moved.at("b"), b) << "a move keeps the orders where they are";
  assigned = std::move(moved);
  EXPECT_EQ(&assigned.at("b"), b);
  EXPECT_EQ(assigned.size(), 2u);
}

}  // namespace

// The removal stamp tells tables apart, and a table from its own past:
// copies, moves, assignments and a table made where another was all get a
// stamp never seen before; adding orders keeps it.
TEST(OrderTableTest, RemovalStampsAreNeverSeenTwice) {
  std::set<uint64_t> seen;
  auto fresh = [&seen](uint64_t stamp) { return stamp != 0 && seen.insert(stamp).second; };
  OrderTable table;
  ASSERT_TRUE(fresh(table.removalStamp()));
  const uint64_t before = table.removalStamp();
  table.emplace("a", markedOrder("a", 1));
  table["b"];
  EXPECT_EQ(table.removalStamp(), before) << "an add moves no order";
  OrderTable copy(table);
  EXPECT_TRUE(fresh(copy.removalStamp()));
  OrderTable moved(std::move(copy));
  EXPECT_TRUE(fresh(moved.removalStamp()));
  EXPECT_TRUE(fresh(copy.removalStamp())) << "the moved-from table was emptied";
  moved = table;
  EXPECT_TRUE(fresh(moved.removalStamp()));
  moved = std::move(copy);
  EXPECT_TRUE(fresh(moved.removalStamp()));
  table.erase("a");
  EXPECT_TRUE(fresh(table.removalStamp()));
  table.erase(table.find("b"));
  EXPECT_TRUE(fresh(table.removalStamp()));
  table.erase("none");
  EXPECT_FALSE(fresh(table.removalStamp())) << "erasing nothing keeps the stamp";
  table.clear();
  EXPECT_TRUE(fresh(table.removalStamp()));
  // Made again in the same place.
  auto place = std::make_unique<OrderTable>();
  const void* at = place.get();
  ASSERT_TRUE(fresh(place->removalStamp()));
  place->~OrderTable();
  new (place.get()) OrderTable();
  EXPECT_EQ(place.get(), at);
  EXPECT_TRUE(fresh(place->removalStamp()));
}
