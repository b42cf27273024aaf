// The move task as the robot receives it: golden texts, byte for byte, and
// the map-switch step.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "planning/numeric.h"
#include "traffic/robot_move_task.h"

namespace {

using nlohmann::json;

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(RobotMoveTaskTest, SentTextsMatchTheGoldenTexts) {
  struct Case {
    const char* what;
    std::function<void(RobotMoveTask&)> set;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"default", [](RobotMoveTask&) {}, R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"half", [](RobotMoveTask& t) { t.percentage = 0.5; },
       R"({"id":"","percentage":0.5,"source_id":"","task_id":""})"},
      {"almost whole", [](RobotMoveTask& t) { t.percentage = 0.9999999; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"beyond whole", [](RobotMoveTask& t) { t.percentage = 1.2; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"bin location as id",
       [](RobotMoveTask& t) {
         t.id = "LM3";
         t.source_id = "LM2";
         t.bin_location = "Bin-3";
         t.binTask = "load";
         t.goodsId = "g1";
         t.operation = "JackLoad";
         t.script_name = "s.py";
         t.task_id = "t1";
       },
       R"({"binTask":"load","goodsId":"g1","id":"Bin-3","operation":"JackLoad","percentage":1.0,"script_name":"s.py","source_id":"LM2","task_id":"t1"})"},
      {"recognize unset", [](RobotMoveTask& t) { t.recognize = -1; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"recognize off", [](RobotMoveTask& t) { t.recognize = 0; },
       R"({"id":"","percentage":1.0,"recognize":false,"source_id":"","task_id":""})"},
      {"recognize on", [](RobotMoveTask& t) { t.recognize = 2; },
       R"({"id":"","percentage":1.0,"recognize":true,"source_id":"","task_id":""})"},
      {"reach angle unset", [](RobotMoveTask& t) { t.reach_angle = -1.0; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"reach angle zero", [](RobotMoveTask& t) { t.reach_angle = 0.0; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"reach angle pi", [](RobotMoveTask& t) { t.reach_angle = qlm::algorithm::PI; },
       R"({"id":"","percentage":1.0,"reach_angle":3.141592653589793,"source_id":"","task_id":""})"},
      {"script args array", [](RobotMoveTask& t) { t.script_args = json::array({1, 2}); },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"script args text", [](RobotMoveTask& t) { t.script_args = "x"; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"script args empty object", [](RobotMoveTask& t) { t.script_args = json::object(); },
       R"({"id":"","percentage":1.0,"script_args":{},"source_id":"","task_id":""})"},
      {"operation args on top, own percentage wins",
       [](RobotMoveTask& t) {
         t.percentage = 0.5;
         t.operation_args = {{"dispatcherArgs", {{"curSection", 1}, {"totalSection", 3}}}, {"percentage", 0.3}};
       },
       R"({"dispatcherArgs":{"curSection":1,"totalSection":3},"id":"","percentage":0.5,"source_id":"","task_id":""})"},
      {"operation args not an object", [](RobotMoveTask& t) { t.operation_args = json::array({"a"}); },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"kept at home",
       [](RobotMoveTask& t) {
         t.source_point_id = 1;
         t.target_point_id = 2;
         t.start_percentage = 0.2;
         t.remaining_length = 2.5;
         t.stop_at_end = 1;
         t.switch_map = "B";
       },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RobotMoveTask task;
    c.set(task);
    EXPECT_EQ(task.toJSON().dump(), c.text);
  }
}

TEST(RobotMoveTaskTest, MapSwitchStepCarriesTheScriptAndAFreshId) {
  RobotMoveTask a;
  a.generateSwitchMapTask(11, "SM11", "m2", "B");
  RobotMoveTask b;
  b.generateSwitchMapTask(11, "SM11", "m2", "B");
  EXPECT_TRUE(std::regex_match(a.task_id, kUuid4)) << a.task_id;
  EXPECT_NE(a.task_id, b.task_id);
  EXPECT_EQ(a.toJSON().dump(),
            R"({"id":"SELF_POSITION","operation":"Script","percentage":1.0,"script_args":{"map":"m2","switchPoint":"SM11"},)"
            R"("script_name":"syspy/switchMap.py","source_id":"SELF_POSITION","task_id":")" +
                a.task_id + R"("})");
  EXPECT_EQ(a.source_point_id, 11);
  EXPECT_EQ(a.target_point_id, 11);
  EXPECT_EQ(a.stop_at_end, 1);
  EXPECT_EQ(a.switch_map, "B");
  EXPECT_EQ(a.remaining_length, 0.0);
}

}  // namespace
