// The JSON status port with a real socket: requests that name no command,
// order details from the dispatcher's order status, and the robots' status
// built from the latest robots-status message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_ports.h"
#include "vyr/dispatcher_status.pb.h"

namespace {

using nlohmann::json;
using order_test::errorReply;
using order_test::JsonClient;
namespace pb = qlm::protocol::vyr;

class StatusApiTest : public order_test::JsonPortsTest {
 protected:
  // The text goes into the message as it is, so a test can also publish orders that are not valid
  // JSON.
  void publishOrders(const std::string& text) {
    pb::Message_OrderStatus status;
    status.set_orders(text);
    feeder_.publish(status);
  }
  json orderDetails(JsonClient& client, const std::string& id) {
    return client.ask(json{{"command", "orderDetails"}, {"id", id}}.dump()).json();
  }
};

// Refusals shared by the status and the order port; the status port also
// refuses commands it does not know and order queries without a text id.
TEST_F(StatusApiTest, RequestsWithoutACommandAreRefused) {
  const json noCommand = errorReply(404, "no command");
  const json notText = errorReply(405, "no command or command is not string");
  struct Case {
    std::string body;
    json reply;
  };
  // The split is between nothing and something: an empty body, null, {} and [] count as no command
  // (404), while content without a text command gives 405. So {} is 404 but {"a":1} is 405. The
  // body with spaces shows that emptiness is judged on the parsed value, not on the bytes.
  const std::vector<Case> shared = {
      {"", noCommand},          {"null", noCommand},     {"{}", noCommand},      {"[]", noCommand},
      {" [ ] ", noCommand},     {"5", notText},          {"\"x\"", notText},     {"[1]", notText},
      {"true", notText},        {R"({"a":1})", notText}, {R"({"command":5})", notText},
      {R"({"command":null})", notText},
  };
  for (uint16_t port : {ports_.apiStatus, ports_.apiOrder}) {
    // One connection serves all the cases of a port, so a refusal must leave it open for the next
    // request.
    JsonClient client(port);
    for (const Case& c : shared) {
      SCOPED_TRACE(std::to_string(port) + " " + c.body);
      const order_test::Answer answer = client.ask(c.body);
      // Stops here without an answer, since the header and body checked below would then hold
      // nothing received.
      ASSERT_TRUE(answer.received);
      EXPECT_EQ(answer.header.type, 1);
      EXPECT_EQ(answer.json(), c.reply);
    }
  }
  JsonClient client(ports_.apiStatus);
  // The command is judged before the id: "foo" has no id either and still gets 403. A number or
  // null as the id is treated like a missing one.
  const std::vector<Case> status = {
      {R"({"command":"foo"})", errorReply(403, "unknow command")},
      {R"({"command":"orderDetails"})", errorReply(404, "no id or id is not string")},
      {R"({"command":"orderDetails","id":5})", errorReply(404, "no id or id is not string")},
      {R"({"command":"orderDetails","id":null})", errorReply(404, "no id or id is not string")},
  };
  for (const Case& c : status) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(client.ask(c.body).json(), c.reply);
  }
}

// Bodies that are not JSON used to go unanswered; bodies nested deeper than
// any order are refused before they are walked.
TEST_F(StatusApiTest, BodiesThatAreNotJsonGetTheParsersText) {
  // The brackets are never closed, so this text is also invalid at its end. Getting the depth
  // message rather than a parse error shows that the depth is checked first.
  const std::string deep(100000, '[');
  for (uint16_t port : {ports_.apiStatus, ports_.apiOrder}) {
    JsonClient client(port);
    // A text cut short, words after a complete document, a byte that is not valid UTF-8, a
    // comment, and the deep nesting. Each has to be answered on the same connection.
    for (const std::string& body :
         {std::string("{"), std::string(R"({"command":"robotsStatus"} x)"), std::string("{\"command\":\"\xff\"}"),
          std::string(R"({"command":"robotsStatus"/* c */})"), deep}) {
      SCOPED_TRACE(std::to_string(port) + " " + body.substr(0, 40));
      const json reply = client.ask(body).json();
      EXPECT_EQ(reply["ret_code"], 400);
      ASSERT_TRUE(reply["err_msg"].is_string());
      EXPECT_FALSE(reply["err_msg"].get<std::string>().empty());
    }
    // The exact wording comes from the JSON library, so it may change with it. Column 2 is the
    // position just after the single brace, where the input ends.
    EXPECT_EQ(client.ask("{").json()["err_msg"],
              "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing object "
              "key - unexpected end of input; expected string literal");
    EXPECT_EQ(client.ask(deep).json()["err_msg"], "JSON nested deeper than 128 levels");
  }
}

TEST_F(StatusApiTest, FramesAboveSixteenMebibytesCloseTheConnection) {
  for (uint16_t port : {ports_.apiStatus, ports_.apiOrder}) {
    JsonClient client(port);
    qlm::ProtocolHeader header = qlm::ProtocolHeader::request(1);
    // One byte above the limit: 16 << 20 is 16777216, so the header announces 16777217. Only the
    // header is sent, so the connection has to be closed on the announced length, without waiting
    // for a body.
    header.length = (16u << 20) + 1;
    const auto bytes = header.encode();
    ASSERT_TRUE(client.raw().send(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    EXPECT_TRUE(client.raw().waitClosed()) << port;
  }
}

TEST_F(StatusApiTest, OrderDetailsAnswersTheFirstOrderWithTheId) {
  JsonClient client(ports_.apiStatus);
  // An order that is not found is no error: the reply keeps the command and has an empty object as
  // its body.
  const json none = {{"command", "orderDetails"}, {"body", json::object()}};
  // No order status yet, then one that is not JSON: no orders.
  EXPECT_EQ(orderDetails(client, "o1"), none);
  publishOrders("not json");
  EXPECT_EQ(orderDetails(client, "o1"), none);

  // Elements that are not objects, such as 5, and ids that are not texts, such as 7, are passed
  // over. Of the two o1 orders the first one wins, so n is 1.
  publishOrders(R"([5,{"id":7},{"id":"o1","n":1},{"id":"o2"},{"id":"o1","n":2}])");
  EXPECT_EQ(orderDetails(client, "o1"), (json{{"command", "orderDetails"}, {"body", {{"id", "o1"}, {"n", 1}}}}));
  EXPECT_EQ(orderDetails(client, "o2")["body"], (json{{"id", "o2"}}));
  // Ids are compared with regard to case, and an empty id matches nothing in this list.
  EXPECT_EQ(orderDetails(client, "O1"), none);
  EXPECT_EQ(orderDetails(client, ""), none);
  // The document may also be an object of orders.
  publishOrders(R"({"a":{"id":"o3","state":"RUNNING"}})");
  // The search goes through the member values; the key "a" plays no part in it.
  EXPECT_EQ(orderDetails(client, "o3")["body"], (json{{"id", "o3"}, {"state", "RUNNING"}}));
}

TEST_F(StatusApiTest, RobotsStatusWithoutRobotsHasAnEmptyReport) {
  JsonClient client(ports_.apiStatus);
  // Members the command does not use, like "extra", are ignored.
  EXPECT_EQ(client.ask(R"({"command":"robotsStatus","extra":1})").json(),
            (json{{"command", "robotsStatus"}, {"report", json::array()}, {"scene_md5", adapter_->sceneMd5()}}));
  // Keeps the comparison above from passing merely because both digests are empty.
  EXPECT_FALSE(adapter_->sceneMd5().empty());
}

TEST_F(StatusApiTest, RobotsStatusReportsEachRobotAsItReports) {
  // The parameter values are JSON texts and come out parsed: "0.5" becomes a number and "null" a
  // null. robot_note is not JSON and is reported as plain text. model_md5 is not shown itself; it
  // reaches the reply only through "changes".
  auto full = order_test::robot("AMR-01", "floor1",
                                {{"vehicle_id", "\"V1\""},
                                 {"ip", "\"10.0.0.5\""},
                                 {"model", "\"lifter\""},
                                 {"version", "\"1.2\""},
                                 {"dsp_version", "\"d7\""},
                                 {"robot_note", "free text"},
                                 {"emergency", "false"},
                                 {"soft_emc", "null"},
                                 {"fatals", R"([{"5000":1,"desc":"x","times":1}])"},
                                 {"vx", "0.5"},
                                 {"odo", "12.5"},
                                 {"jack", R"({"height":0.1})"},
                                 {"model_md5", "\"not the scene's\""}});
  full.mutable_header()->set_frame_id("f");
  full.mutable_header()->set_data_nsec(5);
  full.mutable_header()->set_seq(3);
  auto* where = full.mutable_localization();
  where->set_x(0.03125);
  where->set_y(-0.03125);
  where->set_angle(1.23456);
  where->set_confidence(0.99999);
  auto* moves = full.mutable_moves_status();
  // The closest target becomes current_station and the source name below becomes last_station.
  moves->set_closest_target("LM1");
  moves->mutable_task_status_package()->set_source_name("LM0");
  moves->set_blocked(true);
  moves->set_block_reason(7);
  // The radius is left unset on purpose: the reply has to show it as 0.0 rather than leave it out.
  auto* shape = moves->mutable_robot_shape();
  shape->set_shape(1);
  shape->set_head(0.5);
  shape->set_tail(0.25);
  shape->set_width(0.75);
  auto* battery = full.mutable_battery();
  battery->set_percetage(0.5);
  // One sixteenth is exact in binary, so this is a true tie at three decimals. The expected 0.063
  // and -0.063 mean that halves are rounded away from zero; rounding to even would give 0.062. The
  // position's 0.03125 does the same at four decimals and becomes 0.0313.
  battery->set_charge_voltage(0.0625);
  battery->set_charge_current(-0.0625);
  battery->set_max_charge_voltage(48);
  battery->set_max_charge_current(10);
  battery->set_is_charging(true);
  full.mutable_lock_info()->set_locked(true);
  full.mutable_lock_info()->set_nick_name("ops");
  for (auto node : {std::make_pair(1u, true), std::make_pair(2u, false)}) {
    auto* out = full.add_do_();
    out->set_id(node.first);
    out->set_status(node.second);
  }
  auto* in = full.add_di();
  in->set_id(5);
  in->set_status(true);
  full.set_current_map_md5("abc");
  full.set_reloc_status(1);
  full.set_connection_status(1);
  feeder_.publish(order_test::robots({full, order_test::robot("AMR-02")}));
  // Fills the change records first, because the reply takes "changes" from them; the assertion
  // below makes sure that the lookup of AMR-01 will succeed.
  adapter_->checkChanges();
  const auto records = adapter_->changeRecords();
  ASSERT_EQ(records.count("AMR-01"), 1u);

  const json lock = {{"locked", true}, {"nick_name", "ops"}};
  // The complete expected entry, so a surplus member fails as much as a missing one. Parameters
  // the robot did not report, such as brake or fork, are null rather than left out. The lock
  // information appears twice, inside qlm_report and beside it, and both nanosecond stamps are
  // texts while seq is a number.
  const json first = {
      {"vehicle_id", "V1"},
      {"uuid", "AMR-01"},
      {"basic_info",
       {{"ip", "10.0.0.5"},
        {"model", "lifter"},
        {"version", "1.2"},
        {"current_map", "floor1"},
        {"dsp_version", "d7"},
        {"robot_note", "free text"}}},
      {"qlm_report",
       {{"received_on", {{"frame_id", "f"}, {"data_nsec", "5"}, {"pub_nsec", "0"}, {"seq", 3}}},
        {"emergency", false},
        {"soft_emc", nullptr},
        {"brake", nullptr},
        {"fatals", json::parse(R"([{"5000":1,"desc":"x","times":1}])")},
        {"errors", nullptr},
        {"warnings", nullptr},
        {"x", 0.0313},
        {"y", -0.0313},
        {"angle", 1.2346},
        {"current_station", "LM1"},
        {"last_station", "LM0"},
        {"confidence", 1.0},
        {"vx", 0.5},
        {"vy", nullptr},
        {"w", nullptr},
        {"steer", nullptr},
        {"battery_level", 0.5},
        {"odo", 12.5},
        {"time", nullptr},
        {"total_time", nullptr},
        {"blocked", true},
        {"block_reason", 7},
        {"voltage", 0.063},
        {"current", -0.063},
        {"fork", nullptr},
        {"roller", nullptr},
        {"jack", {{"height", 0.1}}},
        {"DO", {{{"id", 1}, {"status", true}}, {{"id", 2}, {"status", false}}}},
        {"DI", {{{"id", 5}, {"status", true}}}},
        {"requestVoltage", 48.0},
        {"requestCurrent", 10.0},
        {"charging", true},
        {"current_map", "floor1"},
        {"current_map_md5", "abc"},
        {"lock_info", lock},
        {"reloc_status", 1}}},
      {"lock_info", lock},
      {"dispatchable", false},
      {"chassis", {{"shape", 1}, {"head", 0.5}, {"tail", 0.25}, {"width", 0.75}, {"radius", 0.0}}},
      {"connection_status", 1},
      {"changes", records.at("AMR-01")},
  };

  JsonClient client(ports_.apiStatus);
  const json reply = client.ask(R"({"command":"robotsStatus"})").json();
  // Has to hold before the two entries are read by index.
  ASSERT_EQ(reply["report"].size(), 2u) << reply.dump();
  EXPECT_EQ(reply["report"][0], first);
  EXPECT_EQ(reply["scene_md5"], adapter_->sceneMd5());
  // AMR-02 sets none of the optional data and so shows the defaults: a missing parameter is null,
  // repeated fields are empty arrays, and block_reason is left out entirely because the robot is
  // not blocked.
  const json& second = reply["report"][1];
  EXPECT_EQ(second["uuid"], "AMR-02");
  EXPECT_TRUE(second["basic_info"]["ip"].is_null());
  EXPECT_EQ(second["qlm_report"]["blocked"], false);
  EXPECT_EQ(second["qlm_report"].count("block_reason"), 0u);
  EXPECT_EQ(second["qlm_report"]["DO"], json::array());
  EXPECT_EQ(second["changes"], json::object());
}

}  // namespace
