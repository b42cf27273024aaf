// The robots-status document as the feeder's messages make it: the robot
// entry key by key, the error lists in both forms, rounding, the dispatcher's
// keys, the site keys, and a rebuild loop that bad robot reports do not stop.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "robots_status.h"
#include "support/order_adapter_fixture.h"
#include "utils/error_codes.h"

namespace {

using json = nlohmann::json;
namespace pb = qlm::protocol::vyr;
using order_test::robot;
using order_test::robots;

// Checks the robots-status document that the adapter builds from published robot and dispatcher
// messages. Most tests publish through feeder_, call updateRobotsStatus on the test's own thread
// and read the result at once, which rebuild and entry wrap up; the last test starts the
// background loop with run() and has to poll instead. Dispatcher messages must be published before
// the rebuild that is to show them. The document can be read as JSON or as compact text, and the
// tests cover both, including how malformed input is replaced, skipped or left as text.
class RobotsStatusTest : public order_test::OrderAdapterTest {
 protected:
  // The document after one rebuild with these robots.
  json rebuild(const std::vector<pb::Message_RobotStatus>& list) {
    feeder_.publish(robots(list));
    // Called directly, not through run(), so the document is complete when the next line reads it.
    adapter_->updateRobotsStatus();
    return adapter_->robotsStatus();
  }
  json entry(const pb::Message_RobotStatus& status) {
    json document = rebuild({status});
    // at() throws when the report is empty, so a lost robot fails the test instead of reading past
    // the end.
    return document["report"].at(0);
  }
  void setEmergencyAsError(bool on) {
    // The cast gives null both when the parameter is missing and when it does not hold a bool. The
    // assertion then leaves this helper before p is used.
    auto* p = dynamic_cast<qlm::MutableParam<bool>*>(adapter_->params().find("RegardEmergencyAsError"));
    ASSERT_NE(p, nullptr);
    p->set(on);
  }
};

TEST_F(RobotsStatusTest, DocumentIsNullUntilTheFirstRebuildThenHoldsTheEightKeys) {
  EXPECT_TRUE(adapter_->robotsStatus().is_null());
  // Before a rebuild the text is the JSON literal null, not an empty string, so a reader can parse
  // it at any time.
  EXPECT_EQ(*adapter_->robotsStatusText(), "null");
  const json document = rebuild({});
  std::vector<std::string> keys;
  for (auto it = document.begin(); it != document.end(); ++it) keys.push_back(it.key());
  // The JSON object iterates in key order, so this list has to stay alphabetical when a key is
  // added.
  EXPECT_EQ(keys, (std::vector<std::string>{"alarms", "dynamic_obstacle", "errors", "fatals", "notices", "report",
                                            "scene_md5", "warnings"}));
  EXPECT_EQ(document["report"], json::array());
  EXPECT_EQ(document["scene_md5"], adapter_->sceneMd5());
  EXPECT_EQ(document["dynamic_obstacle"], json::object());
  EXPECT_EQ(*adapter_->robotsStatusText(), vyr::compactJson(document));
}

TEST_F(RobotsStatusTest, MissingParametersAreNullAndValuesParseAsJsonOrStayText) {
  const json bare = entry(robot("AMR-01"));
  for (const char* key : {"ip", "model", "version", "dsp_version", "robot_note", "controller_temp", "controller_humi",
                          "controller_voltage"}) {
    // The key must be present with a null value, which is not the same as being absent. Checking
    // first also matters because operator[] on a const JSON object requires the key to exist.
    ASSERT_TRUE(bare["basic_info"].contains(key)) << key;
    EXPECT_TRUE(bare["basic_info"][key].is_null()) << key;
  }
  for (const char* key : {"emergency", "soft_emc", "brake", "vx", "vy", "w", "steer", "odo", "today_odo", "time",
                          "total_time", "arm_info", "fork", "roller", "jack"}) {
    ASSERT_TRUE(bare["qlm_report"].contains(key)) << key;
    EXPECT_TRUE(bare["qlm_report"][key].is_null()) << key;
  }
  EXPECT_TRUE(bare.contains("network_delay") && bare["network_delay"].is_null());
  EXPECT_TRUE(bare.contains("vehicle_id") && bare["vehicle_id"].is_null());

  // Parameter values are texts that are tried as JSON: "7" becomes a number and "null" becomes
  // null, while "abc" does not parse and stays a string.
  const json valued = entry(robot("AMR-01", "", {{"vx", "12.5"}, {"model", "abc"}, {"fork", "null"}, {"vx", "7"}}));
  EXPECT_EQ(valued["qlm_report"]["vx"], json(7));  // the later one wins
  EXPECT_EQ(valued["basic_info"]["model"], json("abc"));
  EXPECT_TRUE(valued["qlm_report"]["fork"].is_null());
  // With a single vx the result is the number 12.5, so the 7 above comes from the duplicate and
  // not from any rounding.
  EXPECT_EQ(entry(robot("AMR-01", "", {{"vx", "12.5"}}))["qlm_report"]["vx"], json(12.5));
}

TEST_F(RobotsStatusTest, EmergencyCountsAsErrorOnlyWhileTheParameterSaysSo) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    std::string errors;
    bool regard;
    bool isError;
  };
  // With the parameter on, a JSON true in either emergency or soft_emc is enough. With it off
  // those are ignored, but a non-empty error list still sets is_error, as the sixth case shows.
  const std::vector<Case> cases = {
      {{{"emergency", "true"}}, "[]", true, true},
      {{{"emergency", "true"}}, "[]", false, false},
      {{{"soft_emc", "true"}}, "[]", true, true},
      {{{"emergency", "\"true\""}}, "[]", true, false},  // only JSON true counts
      {{{"emergency", "1"}}, "[]", true, false},
      {{{"emergency", "false"}}, R"([{"desc":"x","times":1,"1":2}])", false, true},
      {{}, "{}", true, false},  // not a list: empty
  };
  for (const Case& c : cases) {
    setEmergencyAsError(c.regard);
    auto status = robot("AMR-01", "", c.params);
    // The fatals are kept empty so that only the emergency values, the error list and the
    // parameter decide the result.
    status.set_fatals("[]");
    status.set_errors(c.errors);
    EXPECT_EQ(entry(status)["is_error"], json(c.isError)) << c.params.size() << " " << c.errors << " " << c.regard;
  }
}

TEST_F(RobotsStatusTest, ErrorListsGiveTheirAlarmFormAndBadElementsAreSkipped) {
  struct Case {
    const char* list;
    json alarms;
  };
  // An element's numeric key becomes the code and its value the timestamp: "5001":100 gives code
  // 5001, timestamp 100. Wrongly typed fields fall back to "" and 0, a negative times becomes 0,
  // and keys such as "x12" or "-3" are no codes, so an element may end up without code and
  // timestamp. In the last case "10" sorts before "2" as text, yet 2 is expected, so taking the
  // first key in text order would fail.
  const std::vector<Case> cases = {
      {R"([{"desc":"d","times":2,"5001":100}])", json::parse(R"([{"code":5001,"desc":"d","times":2,"timestamp":100}])")},
      {R"({"desc":"d"})", json::array()},
      {"not json", json::array()},
      {R"([1,"x",null,{"desc":"d","times":1,"7":5}])", json::parse(R"([{"code":7,"desc":"d","times":1,"timestamp":5}])")},
      {R"([{"desc":5,"times":"many","x12":1,"12":3}])", json::parse(R"([{"code":12,"desc":"","times":0,"timestamp":3}])")},
      {R"([{"desc":"d","times":-4,"-3":1}])", json::parse(R"([{"desc":"d","times":0}])")},
      {R"([{"desc":"d","times":1,"2":1,"10":9}])", json::parse(R"([{"code":2,"desc":"d","times":1,"timestamp":1}])")},
  };
  for (const Case& c : cases) {
    auto status = robot("AMR-01");
    status.set_warnings(c.list);
    const json report = entry(status)["qlm_report"];
    EXPECT_EQ(report["alarms"]["warnings"], c.alarms) << c.list;
    // The same list goes straight to the converter. This parse does not throw but gives a
    // discarded value for "not json", which the converter must also turn into an empty array.
    EXPECT_EQ(vyr::errorListToJson(json::parse(c.list, nullptr, false)), c.alarms) << c.list;
  }
  // A robot whose fatals were never set still gets an empty list, not null.
  EXPECT_EQ(entry(robot("AMR-01"))["qlm_report"]["fatals"], json::array());
}

TEST_F(RobotsStatusTest, ValuesAreRoundedHalfAwayFromZero) {
  auto status = robot("AMR-01");
  // Coordinates keep four decimals, battery values three. 0.0625 is exact in binary, so it is a
  // true tie at three decimals: rounding half to even would give 0.062, the expected result is
  // 0.063.
  status.mutable_localization()->set_x(1.23456);
  status.mutable_localization()->set_y(-1.23455);
  status.mutable_battery()->set_percetage(0.0625);
  status.mutable_battery()->set_charge_current(-0.0625);
  const json report = entry(status)["qlm_report"];
  EXPECT_EQ(report["x"], json(1.2346));
  EXPECT_EQ(report["y"], json(-1.2346));
  EXPECT_EQ(report["battery_level"], json(0.063));
  EXPECT_EQ(report["current"], json(-0.063));
  EXPECT_EQ(vyr::roundTo(2.5, 0), 3.0);
  EXPECT_EQ(vyr::roundTo(-2.5, 0), -3.0);
  // With far more places than a double holds, the value has to come back exactly as it went in.
  EXPECT_EQ(vyr::roundTo(1.23456, 38), 1.23456);
  // Negative zero compares equal to zero, so only the sign bit can show the difference.
  EXPECT_FALSE(std::signbit(vyr::roundTo(-0.00001, 3)));  // never "-0.0"
}

TEST_F(RobotsStatusTest, BlockReasonOnlyWhileBlockedAndContainersCounted) {
  auto status = robot("AMR-01");
  auto* moves = status.mutable_moves_status();
  // The reason is set while blocked is still false, so the key has to be left out although a value
  // is there.
  moves->set_block_reason(3);
  for (bool goods : {false, true, false}) moves->add_containers()->set_has_goods(goods);
  json report = entry(status)["qlm_report"];
  EXPECT_FALSE(report.contains("block_reason"));
  EXPECT_EQ(report["total_containers"], json(3));
  // Available means without goods: of false, true, false two are free.
  EXPECT_EQ(report["available_containers"], json(2));
  // moves points into status, so this changes the message that the next call to entry publishes.
  moves->set_blocked(true);
  report = entry(status)["qlm_report"];
  EXPECT_EQ(report["block_reason"], json(3));
}

TEST_F(RobotsStatusTest, DispatcherKeysOnlyForRobotsTheDispatcherLists) {
  pb::Message_DispatcherStatus dispatcher;
  auto* listed = dispatcher.add_robots();
  listed->set_uuid("AMR-01");
  listed->set_is_under_control(true);
  listed->set_cur_order("not json");
  listed->set_procbusiness(true);
  listed->mutable_undispatchable_reason()->set_cur_map_invalid(true);
  listed->add_area_resources_occupied()->set_area_name("floor1");
  auto* second = dispatcher.add_robots();  // a second entry of the same robot is not read
  second->set_uuid("AMR-01");
  feeder_.publish(dispatcher);
  const json document = rebuild({robot("AMR-01"), robot("AMR-02")});
  // The second AMR-01 entry leaves its fields at their defaults, so reading it instead of the
  // first would turn dispatchable and procBusiness false.
  const json& first = document["report"][0];
  EXPECT_EQ(first["dispatchable"], json(true));
  // Text that does not parse gives an empty object, so the key keeps its type for a listed robot.
  EXPECT_EQ(first["current_order"], json::object());
  EXPECT_EQ(first["procBusiness"], json(true));
  EXPECT_EQ(first["undispatchable_reason"]["current_map_invalid"], json(true));
  EXPECT_EQ(first["area_resources_occupied"][0]["area_name"], json("floor1"));
  for (const char* key : {"dispatchable", "current_order", "undispatchable_reason", "area_resources_occupied",
                          "procBusiness"}) {
    // For a robot the dispatcher does not list, the keys are absent, not null.
    EXPECT_FALSE(document["report"][1].contains(key)) << key;
  }
}

// A robot's current order follows the dispatcher's text from rebuild to
// rebuild, whether the text changes, comes back, stops being an object or
// moves to another robot.
TEST_F(RobotsStatusTest, CurrentOrdersFollowTheDispatchersTextsEveryRebuild) {
  // Each row holds the order texts of AMR-01 and AMR-02 for one rebuild. Row 1 repeats row 0, row
  // 2 changes only the state under the same id, row 4 brings an earlier text back, and row 5 gives
  // AMR-02 the order AMR-01 had. An order remembered by id or by robot alone would go stale in one
  // of these.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {R"({"id":"o1","state":"RUNNING"})", R"({"id":"o2"})"},
      {R"({"id":"o1","state":"RUNNING"})", R"({"id":"o2"})"},
      {R"({"id":"o1","state":"FINISHED"})", R"({"id":"o2"})"},
      {"not json", R"({"id":"o2"})"},
      {R"({"id":"o1","state":"RUNNING"})", ""},
      {R"({"id":"o2"})", R"({"id":"o1","state":"RUNNING"})"},
      {"[1,2]", R"({"id":"o1","state":"RUNNING"})"},
  };
  // Objects and arrays pass through as they are, so "[1,2]" stays an array. Unparsable or empty
  // text becomes an empty object.
  auto expected = [](const std::string& text) {
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_object() || parsed.is_array() ? parsed : json::object();
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    pb::Message_DispatcherStatus dispatcher;
    for (const auto& robotOrder : {std::make_pair("AMR-01", steps[i].first), std::make_pair("AMR-02", steps[i].second)}) {
      auto* listed = dispatcher.add_robots();
      listed->set_uuid(robotOrder.first);
      listed->set_cur_order(robotOrder.second);
    }
    feeder_.publish(dispatcher);
    const json document = rebuild({robot("AMR-01"), robot("AMR-02")});
    EXPECT_EQ(document["report"][0]["current_order"], expected(steps[i].first)) << i;
    EXPECT_EQ(document["report"][1]["current_order"], expected(steps[i].second)) << i;
  }
  // A robot the dispatcher no longer lists has no current order, and one it
  // lists again is read from its text.
  feeder_.publish(pb::Message_DispatcherStatus());
  EXPECT_FALSE(rebuild({robot("AMR-01")})["report"][0].contains("current_order"));
  pb::Message_DispatcherStatus again;
  auto* listed = again.add_robots();
  listed->set_uuid("AMR-01");
  listed->set_cur_order(R"({"id":"o3"})");
  feeder_.publish(again);
  EXPECT_EQ(rebuild({robot("AMR-01")})["report"][0]["current_order"], json::parse(R"({"id":"o3"})"));
}

TEST_F(RobotsStatusTest, SiteKeysObstaclesAndTheProcesssOwnConditions) {
  qlm::ErrorCodes::Instance()->setWarning(54321, "warned");
  const json document = rebuild({});
  // The error codes are shared by the whole process, so the warning is removed before any
  // assertion can leave the test early. The document already built keeps its copy.
  qlm::ErrorCodes::Instance()->clearWarning(54321);
  ASSERT_FALSE(document["warnings"].empty());
  const json& warned = document["warnings"].back();
  EXPECT_EQ(warned["desc"], json("warned"));
  EXPECT_EQ(warned["times"], json(1));
  ASSERT_TRUE(warned.contains("54321"));
  EXPECT_EQ(document["alarms"]["warnings"].back()["code"], json(54321));
  // The raw form stores the time under the code as key, the alarm form under "timestamp". Both
  // must carry the same value.
  EXPECT_EQ(document["alarms"]["warnings"].back()["timestamp"], warned["54321"]);
}

TEST_F(RobotsStatusTest, OneRobotEntryMatchesTheGoldenFile) {
  // String parameters carry their own quotes because the values are parsed as JSON.
  auto status = robot("AMR-01", "floor1.smap",
                      {{"ip", "\"192.168.4.11\""}, {"model", "\"AMB-300\""}, {"emergency", "false"},
                       {"vx", "0.5"}, {"vehicle_id", "\"AMR-01\""}, {"network_delay", "12"}});
  status.mutable_header()->set_frame_id("map");
  status.mutable_header()->set_seq(7);
  status.mutable_localization()->set_x(12.345678);
  status.mutable_localization()->set_y(-3.25);
  status.mutable_localization()->set_angle(1.5707963);
  status.mutable_localization()->set_confidence(0.98765);
  status.mutable_battery()->set_percetage(0.8125);
  status.mutable_battery()->set_charge_voltage(48.0005);
  status.mutable_battery()->set_is_charging(true);
  status.mutable_lock_info()->set_locked(true);
  status.mutable_lock_info()->set_nick_name("VyrCore");
  auto* moves = status.mutable_moves_status();
  moves->set_closest_target("LM1");
  moves->mutable_task_status_package()->set_source_name("LM2");
  moves->set_info(R"({"note":"ok"})");
  moves->mutable_robot_shape()->set_shape(1);
  moves->mutable_robot_shape()->set_head(0.6);
  moves->mutable_goods_region()->set_name("goods");
  auto* container = moves->add_containers();
  container->set_container_name("C1");
  container->set_has_goods(true);
  auto* out = status.add_do_();
  out->set_id(1);
  out->set_status(true);
  status.add_di()->set_id(2);
  status.set_connection_status(1);
  status.set_reloc_status(1);
  status.set_current_map_md5("abc123");
  status.set_errors(R"([{"desc":"laser","times":3,"52001":1700000000}])");
  const json got = entry(status);

  const std::string path = std::string(ORDER_TEST_DATA_DIR) + "/robot_entry.json";
  std::ifstream file(path);
  ASSERT_TRUE(file) << path;
  std::stringstream text;
  text << file.rdbuf();
  // Parsed values are compared, so key order and spacing in the golden file do not matter. On a
  // mismatch the entry is printed indented, ready to be compared with the file.
  EXPECT_EQ(got, json::parse(text.str())) << got.dump(2);
}

TEST_F(RobotsStatusTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // Three kinds of bad bytes: 0xff and 0xfe never occur in UTF-8, and 0xc3 opens a two-byte
  // sequence that is cut off here.
  auto status = robot("AMR-\xff", "map\xc3", {{"robot_note", "\"\xfe\""}});
  status.mutable_lock_info()->set_nick_name("nick\xff");
  rebuild({status});
  const std::string text = *adapter_->robotsStatusText();
  const json parsed = json::parse(text);  // throws on invalid UTF-8
  // The one bad byte becomes one U+FFFD, written as the three bytes ef bf bd, and the valid part
  // of the name is kept.
  EXPECT_EQ(parsed["report"][0]["uuid"], json("AMR-\xef\xbf\xbd"));
}

// The loop goes on through reports that used to end the process.
TEST_F(RobotsStatusTest, RebuildLoopKeepsRunningThroughGarbageReports) {
  auto bad = robot("AMR-01", "", {{"emergency", "\"yes\""}, {"soft_emc", "{}"}});
  bad.set_fatals(R"({"1":2})");
  // The long key is all digits but exceeds 64 bits, so converting it to a code overflows. The last
  // element has an object where the timestamp belongs.
  bad.set_errors(R"([[],{"desc":{},"times":"x","9999999999999999999999":1},{"5":{"a":1}}])");
  bad.set_warnings("[\"\xff\"]");
  bad.set_notices(R"([{"desc":"n","times":1e300,"1":1}])");
  bad.mutable_moves_status()->set_info("\xff{");
  feeder_.publish(robots({bad}));
  adapter_->run();
  // The document is null until a rebuild has finished, so a non-null one means a pass got through
  // the bad report.
  ASSERT_TRUE(order_test::waitUntil([&] { return !adapter_->robotsStatus().is_null(); }, std::chrono::seconds(10)));
  // A second robot appearing in the report shows that the loop is still running after that pass
  // and still picks up new messages.
  feeder_.publish(robots({bad, robot("AMR-02")}));
  ASSERT_TRUE(order_test::waitUntil([&] { return adapter_->robotsStatus()["report"].size() == 2; },
                                    std::chrono::seconds(10)));
  EXPECT_EQ(log_.containing("pass failed").size(), 0u);
}

}  // namespace
