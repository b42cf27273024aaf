// The order query routes: the details of one order from a fake dispatcher,
// and the pages of a real orders.sqlite behind the shared throttle and
// cache, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "http/query_cache.h"
#include "storekeep/dispatcher_storage.h"
#include "support/http_fixture.h"
#include "support/storage_fixture.h"

namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using order_test::FakePlugin;

const std::string kOrdersFunction = "VyrOrderAdapter::HTTP_API::GetOrders::operator ()";
const std::string kSimpleFunction = "VyrOrderAdapter::HTTP_API::GetSimpleOrders::operator ()";

class OrderQueriesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    if (HasFatalFailure()) return;
    auto& storage = qlm::utils::db::dispatcherStorage();
    storage.clear();
    // o1 to o3, created in that order, each with two blocks; o2 terminated
    // last. One simple order.
    for (int i = 1; i <= 3; ++i) {
      auto order = storekeep_test::fullOrder("o" + std::to_string(i));
      order.create_time = 1700000000 + i;
      order.terminate_time = i == 2 ? 1800000000 : 1700000100;
      storage.saveOrderDO(order);
      storage.saveBlockDO(storekeep_test::fullBlock(order.id, "b1"));
      storage.saveBlockDO(storekeep_test::fullBlock(order.id, "b2"));
    }
    storage.saveSimpleOrderDO(storekeep_test::fullSimpleOrder("s1"));
  }

  // A list request after the interval has passed since the last query.
  httplib::Result fresh(const std::string& target) {
    clock_.advance(hours(1));
    return client().Get(target.c_str());
  }
  static std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (const json& order : page["list"]) out.push_back(order["id"]);
    return out;
  }
};

TEST_F(OrderQueriesTest, FirstPageWithTheDefaultsAfterTheIntervalSinceConstruction) {
  // The interval counts from the plug-in object's construction.
  auto res = client().Get("/orders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["code"], 50003);
  EXPECT_EQ(order_test::json(res)["msg"], "query frequency is too fast");
  EXPECT_EQ(log_.containing("[orders][0|no cache]").size(), 1u);

  clock_.advance(milliseconds(50));
  res = client().Get("/orders");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const json page = json::parse(res->body);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["size"], 20);
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"o3", "o2", "o1"}));
  EXPECT_EQ(page["list"][0]["blocks"].size(), 2u);
  EXPECT_FALSE(page.contains("code"));  // the storage's text, no envelope
  const auto lines = linesOf(kOrdersFunction);
  EXPECT_EQ(lines[lines.size() - 2], "[orders][50|query]");
  EXPECT_EQ(lines.back(), "[GetOrders][0]");

  // Sorted by the stored terminate time; leading zeros; size 0.
  EXPECT_EQ(ids(order_test::json(fresh("/orders?orderBy=terminalTime&orderMethod=ascending&size=002&page=0001"))),
            (std::vector<std::string>{"o1", "o3"}));
  res = fresh("/orders?size=0");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(order_test::json(res)["list"], json::array());
  EXPECT_EQ(order_test::json(res)["total"], 3);
}

TEST_F(OrderQueriesTest, IllegalParametersAreRefusedBeforeTheStorage) {
  struct Case {
    std::string query;
    int code;
    std::string msg;
    std::string line;  // error line, empty when the request passes
  };
  const std::vector<Case> cases = {
      {"page=abc", 50003, "query param page is illegal", "orders: page is illegal"},
      {"page=%2B1", 50003, "query param page is illegal", "orders: page is illegal"},
      {"page=-1", 50003, "query param page is illegal", "orders: page is illegal"},
      {"page=1.5", 50003, "query param page is illegal", "orders: page is illegal"},
      {"page=", 50003, "query param page is illegal", "orders: page is illegal"},
      {"page=99999999999", 50002, "page out of range", "orders: page_num 99999999999 out of range"},
      {"page=2147483648", 50002, "page out of range", "orders: page_num 2147483648 out of range"},
      {"size=x1", 50003, "query param size is illegal", "orders: size is illegal"},
      {"size=99999999999", 50002, "size out of range", "orders: page_size 99999999999 out of range"},
      {"size=1001", 50002, "size out of range", "orders: page_size 1001 out of range"},
      {"orderBy=CreateTime", 50003, "query param orderBy is not supported", "orders: orderBy CreateTime not supported"},
      {"orderMethod=asc", 50003, "query param orderMethod is not supported",
       "orders: orderMethod asc not supported"},
      {"page=abc&page=1", 50003, "query param page is illegal", "orders: page is illegal"},  // the first counts
  };
  for (const Case& c : cases) {
    log_.clear();
    auto res = fresh("/orders?" + c.query);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << c.query;
    EXPECT_EQ(order_test::json(res)["code"], c.code) << c.query;
    EXPECT_EQ(order_test::json(res)["msg"], c.msg) << c.query;
    EXPECT_EQ(log_.messages(boost::log::trivial::error), std::vector<std::string>{c.line}) << c.query;
    // The storage was not asked: the throttle is untouched.
    EXPECT_TRUE(log_.containing("|query]").empty()) << c.query;
  }
  // Page 0, the largest page and size: passed on.
  EXPECT_EQ(fresh("/orders?page=0")->status, 200);
  EXPECT_EQ(fresh("/orders?page=2147483647&size=1000")->status, 200);

  // /simpleOrders: the same checks as plain text; any sort name passes.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"page=abc", "query param page is illegal"},
           {"page=99999999999", "page out of range"},
           {"size=", "query param size is illegal"},
           {"size=5000", "size out of range"}}) {
    clock_.advance(hours(1));
    auto res = client().Get(("/simpleOrders?" + c.first).c_str(), {{"Connection", "keep-alive"}});
    EXPECT_EQ(res->status, 400) << c.first;
    EXPECT_EQ(res->body, c.second);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
    EXPECT_FALSE(res->has_header("Connection")) << c.first;  // echoed only after these checks
  }
  auto res = fresh("/simpleOrders?orderBy=CreateTime&orderMethod=whatever");
  EXPECT_EQ(res->status, 200);
  const json page = order_test::json(res);
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["list"][0]["id"], "s1");
  EXPECT_EQ(page["list"][0]["loadOrderId"], "s1-load");
}

TEST_F(OrderQueriesTest, ThrottleIsSharedAndServesTheCacheWithinTheInterval) {
  auto first = fresh("/orders?page=1");
  ASSERT_EQ(first->status, 200);
  const std::string queried = first->body;

  // 10 ms later: the same query comes from the cache, another is refused,
  // on either route.
  clock_.advance(milliseconds(10));
  auto res = client().Get("/orders?page=1");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, queried);
  EXPECT_EQ(linesOf(kOrdersFunction).back(), "[GetOrders][0]");
  EXPECT_EQ(log_.containing("[orders][10|cached]").size(), 1u);
  res = client().Get("/orders?page=2");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["msg"], "query frequency is too fast");
  res = client().Get("/simpleOrders", {{"Connection", "keep-alive"}, {"User-Agent", "ua"}});
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "query frequency is too fast");
  EXPECT_EQ(res->get_header_value("Connection"), "keep-alive");
  const auto simple = linesOf(kSimpleFunction);
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_TRUE(std::regex_match(simple[0], std::regex(R"(\[orders\]\[10\|no cache\|127\.0\.0\.1:\d+\|127\.0\.0\.1:\d+\|keep-alive\|ua\|8\])")))
      << simple[0];

  // Throttled requests do not move the interval: 30 ms after the query is
  // refused, 60 ms after it queries.
  clock_.advance(milliseconds(20));
  EXPECT_EQ(client().Get("/orders?page=3")->status, 400);
  clock_.advance(milliseconds(30));
  EXPECT_EQ(client().Get("/orders?page=3")->status, 200);
  EXPECT_EQ(log_.containing("[orders][60|query]").size(), 1u);

  // An entry of any age is served within the interval of a later query.
  clock_.advance(hours(1));
  EXPECT_EQ(client().Get("/orders?page=2")->status, 200);
  clock_.advance(milliseconds(10));
  res = client().Get("/orders?page=1");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, queried);

  // Keys differ by the where text too, and /simpleOrders keeps its own.
  res = client().Get("/orders?page=2&where=%7B%7D");
  EXPECT_EQ(res->status, 400);
}

TEST_F(OrderQueriesTest, WhereTextsCannotChangeTheStatementAndFailuresAreNotCached) {
  // A value is a value, however it is quoted.
  auto res = fresh("/orders?where=" + httplib::detail::encode_query_param(
                                          R"({"relation":"AND","predicates":[["id","EQ","x' OR '1'='1"]]})"));
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(order_test::json(res)["total"], 0);
  EXPECT_EQ(order_test::json(res)["list"], json::array());
  res = fresh("/orders?where=" + httplib::detail::encode_query_param(
                                     R"({"relation":"OR","predicates":[["id","EQ","o2"],["id","EQ","o3"]]})"));
  EXPECT_EQ(ids(order_test::json(res)), (std::vector<std::string>{"o3", "o2"}));

  // A field that is not a column: the storage's failure object with 400,
  // not cached, so the same request 10 ms later is refused.
  const std::string bad = "/orders?where=" + httplib::detail::encode_query_param(
                                                  R"({"relation":"AND","predicates":[["id) --","EQ","1"]]})");
  res = fresh(bad);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["code"], 60001);
  clock_.advance(milliseconds(10));
  res = client().Get(bad.c_str());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["msg"], "query frequency is too fast");

  // "priority" names no stored field: refused by the storage the same way.
  res = fresh("/orders?orderBy=priority");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["code"], 60001);
  res = fresh("/simpleOrders?where=nonsense");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(order_test::json(res)["code"], 60001);
  EXPECT_EQ(log_.containing("[where][nonsense]").size(), 1u);
}

TEST_F(OrderQueriesTest, DetailsComeFromTheDispatcherByTheLastPathSegment) {
  FakePlugin& dispatcher = publishDispatcher();
  dispatcher.script("selectOrder", [](const FakePlugin::Call& call) {
    return FakePlugin::Answer{call.args.at(0) == "y" ? R"({"id":"y","state":"RUNNING"})" : ""};
  });
  dispatcher.script("selectOrderByExternalId", FakePlugin::Answer{"[]"});

  auto res = client().Get("/orderDetails/x/y");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"id":"y","state":"RUNNING"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const auto lines = linesOf("VyrOrderAdapter::HTTP_API::GetOrderDetails::operator ()");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "orderDetails: y");
  EXPECT_EQ(lines[2], "[GetOrderDetails][0]");

  res = client().Get("/orderDetails/");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(order_test::json(res)["code"], 50002);
  EXPECT_EQ(order_test::json(res)["msg"], "order details is empty");
  res = client().Get("/orderDetailsByExternalId/unknown");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "[]");
  EXPECT_EQ((std::vector<std::string>{dispatcher.calls("selectOrder").at(0).args.at(0),
                                      dispatcher.calls("selectOrder").at(1).args.at(0),
                                      dispatcher.calls("selectOrderByExternalId").at(0).args.at(0)}),
            (std::vector<std::string>{"y", "", "unknown"}));
}

TEST(QueryCacheTest, KeepsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  vyr::http::QueryCache cache(3);
  for (const char* key : {"a", "b", "c"}) cache.store(key, std::string("text of ") + key);
  std::string text;
  ASSERT_TRUE(cache.find("a", text));
  cache.store("c", "new c");  // a replaced key is used too
  cache.store("d", "text of d");
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.find("b", text));
  for (const char* key : {"a", "c", "d"}) EXPECT_TRUE(cache.find(key, text)) << key;
  EXPECT_EQ(text, "text of d");
  EXPECT_EQ(vyr::http::QueryCache::kDefaultCapacity, 1000u);

  // Bounded in bytes too: a large text pushes out the oldest ones.
  vyr::http::QueryCache small(10, 100);
  small.store("a", std::string(40, 'a'));
  small.store("b", std::string(40, 'b'));
  ASSERT_TRUE(small.find("a", text));
  small.store("c", std::string(40, 'c'));
  EXPECT_EQ(small.size(), 2u);
  EXPECT_FALSE(small.find("b", text));
  small.store("huge", std::string(500, 'h'));  // kept alone
  EXPECT_EQ(small.size(), 1u);
  EXPECT_TRUE(small.find("huge", text));
}

}  // namespace
