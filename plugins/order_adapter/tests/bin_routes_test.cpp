// The bin routes over the real bin-monitor.sqlite of the test's user-data
// directory and the demo scene's bin locations, and the container routes
// against a fake dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storekeep/bin_monitor_storage.h"
#include "support/http_fixture.h"

namespace {

using nlohmann::json;

// Shared helpers for the bin routes: store puts a bin into the real storage, get performs the
// request, and asked recovers from the log which lookups the route made.
class BinRoutesTest : public order_test::HttpApiTest {
 protected:
  // Holder and connection status are left as BinDO sets them; the expected records below rely on
  // both being 0. Bin status 1 makes the bin count as filled.
  static void store(const std::string& name, const std::string& area) {
    qlm::utils::db::BinDO bin;
    bin.binname = name;
    bin.binarea = area;
    bin.binstatus = 1;
    qlm::utils::db::binStorage().saveBinMonitorDO(bin);
  }
  // The body of a GET, with its status.
  std::string get(const std::string& path, int& status) {
    // Without a reply the caller's status stays as it was, and the returned text makes the body
    // comparison fail readably.
    auto res = client().Get(path.c_str());
    if (!res) return "no reply";
    status = res->status;
    return res->body;
  }
  // The ids of `binDetails` requests the log shows, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.containing("[binDetails][send|")) {
      // The JSON is cut out of the log line from its first opening brace to its last closing one,
      // which drops the tag before it and the bracket after it.
      const std::string text = line.substr(line.find('{'));
      const json request = json::parse(text.substr(0, text.rfind('}') + 1));
      // A request without an id, which is how all bins are asked for, is shown as "*".
      out.push_back(request.value("id", std::string("*")));
    }
    return out;
  }
};

const std::string kBinA1 = R"({"filled":true,"holder":0,"id":"a1","status":0})";
const std::string kBinB1 = R"({"filled":true,"holder":0,"id":"b1","status":0})";

TEST_F(BinRoutesTest, NoBinsAnswerAnEmptyBareArray) {
  int status = 0;
  EXPECT_EQ(get("/binDetails", status), "[]");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(get("/binDetails?binGroups=", status), "[]");
  EXPECT_EQ(status, 200);
  // The log is not cleared between the two requests, so the single entry belongs to the first one
  // and the second added none.
  EXPECT_TRUE(asked().size() == 1u) << "an empty group is not asked for";
}

TEST_F(BinRoutesTest, BinGroupsAndSingleBinsAreReadFromTheStorage) {
  store("a1", "A");
  store("b1", "B");
  // A bare array is compared as text. An enveloped object is reduced to its code and message, such
  // as "0 ok", and its bin record is checked separately at the end.
  struct Case {
    std::string path;
    int status;
    std::string body;  // the bare body; for enveloped replies the code and msg
    std::vector<std::string> asked;
    bool timed = true;  // the "GetBinDetails" line
  };
  const std::string groupA = R"({"bin":[)" + kBinA1 + R"(],"group":"A"})";
  const std::string groupB = R"({"bin":[)" + kBinB1 + R"(],"group":"B"})";
  // The group list skips empty names, so "A,,B" asks for A and B. When the parameter is repeated
  // the first one counts. An unknown group ends the walk: "A,C,B" asks for A and C but not for B,
  // and the groups already found are not returned. For a single bin the id is the part after the
  // last slash, so "x/b1" finds b1.
  const std::vector<Case> cases = {
      {"/binDetails", 200, "[" + kBinA1 + "," + kBinB1 + "]", {"*"}},
      {"/binDetails?binGroups=A,,B", 200, "[" + groupA + "," + groupB + "]", {"A", "B"}},
      {"/binDetails?binGroups=B&binGroups=A", 200, "[" + groupB + "]", {"B"}},
      {"/binDetails?binGroups=A,C,B", 404, "50002 bin group not exist", {"A", "C"}, false},
      {"/binDetails/a1", 200, "0 ok", {"a1"}},
      {"/binDetails/x/b1", 200, "0 ok", {"b1"}},
      {"/binDetails/", 404, "50002 bin id not exist", {""}},
      {"/binDetails/zz", 404, "50002 bin id not exist", {"zz"}},
  };
  for (const Case& c : cases) {
    log_.clear();
    int status = 0;
    const std::string body = get(c.path, status);
    EXPECT_EQ(status, c.status) << c.path;
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object, and so falls to the plain text comparison.
    const json reply = json::parse(body, nullptr, false);
    if (reply.is_object()) {
      EXPECT_EQ(std::to_string(reply["code"].get<int>()) + " " + reply["msg"].get<std::string>(), c.body) << c.path;
      // A single bin's fields must lie directly beside the code and message, not under a member of
      // their own.
      EXPECT_FALSE(reply.contains("bin") || reply.contains("group")) << c.path;
    } else {
      EXPECT_EQ(body, c.body) << c.path;
    }
    EXPECT_EQ(asked(), c.asked) << c.path;
    EXPECT_EQ(log_.containing("[GetBinDetails][").size(), c.timed ? 1u : 0u) << c.path;
  }
  // One bin: the record under the envelope.
  int status = 0;
  json bin = json::parse(get("/binDetails/a1", status));
  // The expected record has no creation time, so it is removed before the two objects are compared
  // whole.
  bin.erase("create_on");
  json expected = json::parse(kBinA1);
  expected["code"] = 0;
  expected["msg"] = "ok";
  EXPECT_EQ(bin, expected);
}

TEST_F(BinRoutesTest, BinCheckLooksNamesUpInTheScenesBinLocations) {
  // The repeated name shows that the answer has one entry for each name asked, in the order of the
  // request, without merging duplicates.
  auto res = post("/binCheck", R"({"bins":["A-01","nowhere","A-01"]})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  json reply = order_test::json(res);
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["bins"], json::parse(R"([
      {"exist":true,"id":"A-01","status":{"point_name":"AP12"},"valid":true},
      {"exist":false,"id":"nowhere","valid":false},
      {"exist":true,"id":"A-01","status":{"point_name":"AP12"},"valid":true}])"));

  // An empty list is a success, but the reply then carries no "bins" member at all rather than an
  // empty array.
  reply = order_test::json(post("/binCheck", R"({"bins":[]})"));
  EXPECT_EQ(reply["code"], 0);
  EXPECT_FALSE(reply.contains("bins"));

  // This text covers a missing or non-array "bins" and a body that is not an object. An array with
  // a wrong element gets a different text, and the log names the offending value.
  const std::string noBins = "don't have bins or bins is not a string array";
  order_test::expectApiReply(post("/binCheck", R"({"bins":"A-01"})"), 400, 50001, noBins, "a single text");
  order_test::expectApiReply(post("/binCheck", "[]"), 400, 50001, noBins, "not an object");
  order_test::expectApiReply(post("/binCheck", R"({"bins":["A-01",5]})"), 400, 50001, "bins must be a string array",
                             "a number");
  EXPECT_EQ(log_.containing("binCheck error: 5 must be string").size(), 1u);
  order_test::expectApiReply(post("/binCheck", "{"), 400, 50000, "parse json error", "not JSON");
  // Of the six requests above, only the two answered with code 0 write this line.
  EXPECT_EQ(log_.containing("[PostBinCheck][").size(), 2u);
}

class ContainerRoutesTest : public order_test::HttpApiTest {
 protected:
  void SetUp() override {
    HttpApiTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // here before the fake is published.
    if (HasFatalFailure()) return;
    // The numbers match the argument counts of the calls expected below:
    // setContainer(AMR-01,c1,g1,box) has four. clearAllContainers() has one, which is the empty
    // vehicle name.
    dispatcher_ = publishFake("VyrDispatcher", {{"setContainer", 4},
                                                {"clearContainer", 2},
                                                {"clearAllContainers", 1},
                                                {"clearContainerByGoodsId", 2}});
  }
};

TEST_F(ContainerRoutesTest, FieldsAreCheckedInOrderBeforeTheDispatcherIsCalled) {
  const std::string noVehicle = "doesn't have vehicle or vehicle is not a string";
  struct Case {
    std::string route;
    std::string body;
    int status;
    int code;
    std::string msg;
    std::string call;  // "service(args)" or ""
  };
  // A missing "desc" is passed on as an empty fourth argument, but one present with another kind,
  // null included, is refused with code 50001 under HTTP status 200. A missing required field
  // gives 400 instead. The body {"vehicle":1} also lacks goodsId, yet the message names the
  // vehicle, as that is checked first.
  const std::vector<Case> cases = {
      {"/setContainerGoods", R"({"vehicle":"AMR-01","containerName":"c1","goodsId":"g1","desc":"box"})", 200, 0, "ok",
       "setContainer(AMR-01,c1,g1,box)"},
      {"/setContainerGoods", R"({"vehicle":"AMR-01","containerName":"c1","goodsId":"g1"})", 200, 0, "ok",
       "setContainer(AMR-01,c1,g1,)"},
      {"/setContainerGoods", R"({"vehicle":"AMR-01","containerName":"c1","goodsId":"g1","desc":5})", 200, 50001,
       "desc is not a string", ""},
      {"/setContainerGoods", R"({"vehicle":"AMR-01","containerName":"c1","goodsId":"g1","desc":null})", 200, 50001,
       "desc is not a string", ""},
      {"/setContainerGoods", R"({"vehicle":"AMR-01","goodsId":"g1"})", 400, 50001,
       "doesn't have containerName or containerName is not a string", ""},
      {"/setContainerGoods", R"({"vehicle":"AMR-01","containerName":"c1"})", 400, 50001,
       "doesn't have goodsId or goodsId is not a string", ""},
      {"/clearContainer", R"({"vehicle":"AMR-01","containerName":"c1"})", 200, 0, "ok", "clearContainer(AMR-01,c1)"},
      {"/clearAllContainersGoods", R"({"vehicle":""})", 200, 0, "ok", "clearAllContainers()"},
      {"/clearAllContainersGoods", R"(["AMR-01"])", 400, 50001, noVehicle, ""},
      {"/clearGoods", R"({"vehicle":"AMR-01","goodsId":"g1"})", 200, 0, "ok", "clearContainerByGoodsId(AMR-01,g1)"},
      {"/clearGoods", R"({"vehicle":1})", 400, 50001, noVehicle, ""},
      {"/clearGoods", "{", 400, 50000, "parse json error", ""},
  };
  for (const Case& c : cases) {
    // The recorded calls are dropped before each case, so the list compared below holds this
    // request's calls alone.
    dispatcher_->clearCalls();
    order_test::expectApiReply(post(c.route, c.body), c.status, c.code, c.msg, c.route + " " + c.body);
    // For a refused request the expected list is empty, which proves that the dispatcher was not
    // called at all, not merely that the reply was an error.
    EXPECT_EQ(dispatcher_->callTexts(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.route << " " << c.body;
  }
}

}  // namespace
