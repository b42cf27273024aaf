// The status port of the order interface, with real frames from a socket:
// the replies a robot would give, the refusals of bodies that are not JSON
// objects and of unknown request types, and the notice a broken body raises.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "core/params_server.h"
#include "support/robot_protocol.h"
#include "utils/assets.h"
#include "utils/error_codes.h"

namespace {

using nlohmann::json;

class StatusRequestsTest : public order_test::RobotProtocolTest {};

TEST_F(StatusRequestsTest, AnswersAsARobotWould) {
  const std::string md5 = qlm::chasis::Model::Instance()->md5();
  // The reply to a request for no particular keys.
  const json md5Record = {{"current_map", ""}, {"current_map_md5", ""}, {"model_md5", md5}};
  struct Case {
    uint16_t type;
    std::string body;
    json reply;
  };
  const json notObject = {{"err_msg", "error data region, data is not JSON object"}, {"ret_code", 60002}};
  // An empty body counts as {}, but a JSON text or array is refused. For "keys", null or a missing
  // member gives the full record, while an object or a bare text selects nothing. Within an array,
  // unknown names and elements that are not texts are dropped, so only model_md5 is left of three.
  // An unknown plugin is answered with null, not with an error.
  const std::vector<Case> cases = {
      {1111, "", {{"init_status", 1}}},
      {1111, "{}", {{"init_status", 1}}},
      {1111, "[1]", notObject},
      {1000, "\"text\"", notObject},
      {1100, R"({"keys":["model_md5","nope",5]})", {{"model_md5", md5}}},
      {1100, R"({"keys":null})", md5Record},
      {1100, "", md5Record},
      {1100, R"({"keys":{}})", json::object()},
      {1100, R"({"keys":"model_md5"})", json::object()},
      {1300, "", {{"current_map", ""}, {"current_map_md5", ""}, {"maps", {""}}}},
      {1400, R"({"plugin":7})", {{"err_msg", "plugin"}, {"ret_code", 40002}}},
      {1400, R"({"plugin":"VyrOrderAdapter","param":true})", {{"err_msg", "param"}, {"ret_code", 40002}}},
      {1400, R"({"plugin":"NoSuchPlugin"})", nullptr},
      {2000, "", {{"err_msg", "unknown api type"}, {"ret_code", 60001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.body);
    const order_test::Answer answer = status(c.type, c.body);
    ASSERT_TRUE(answer.received);
    // The reply carries the type of its request, even when that type is unknown, as with 2000.
    EXPECT_EQ(answer.header.type, c.type);
    EXPECT_EQ(answer.json(), c.reply);
  }
  const std::vector<qlm_test::LogLine> lines = log_.lines();
  bool headerLogged = false;
  for (const qlm_test::LogLine& line : lines) {
    if (line.message == "[NetworkCmdHeader][90|1|1|0|1111|1111|0|0|255]") {
      headerLogged = true;
      EXPECT_EQ(line.function, "VyrOrderAdapter::TCP_Adapter_Status");
      EXPECT_EQ(line.plugin, "VyrOrderAdapter");
    }
  }
  EXPECT_TRUE(headerLogged);
  // Two of the cases above send JSON that is not an object, the array and the text; the other
  // refusals do not write this line.
  EXPECT_EQ(log_.containing("[Text][Parse JSON error in status api, data is not JSON object]").size(), 2u);
}

TEST_F(StatusRequestsTest, IdentityRecordHasEveryMemberAndUnknownForAModelWithoutName) {
  std::string error;
  ASSERT_TRUE(qlm::ParamsServer::Instance()->find("VyrOrderAdapter")->setValue<std::string>("VyrCoreNote", "hall 3",
                                                                                             error));
  // The second round loads a model with an empty name, which has to be reported as "unknown" while
  // the other members keep their rules.
  for (const std::string& name : {std::string(kModelName), std::string()}) {
    ASSERT_TRUE(order_test::loadRobotFiles(order_test::modelText(name), kCalibration, error)) << error;
    const json reply = status(1000, "").json();
    ASSERT_TRUE(reply.is_object()) << reply;
    // The twelve members compared below plus the id.
    EXPECT_EQ(reply.size(), 13u) << reply;
    EXPECT_FALSE(reply.value("id", std::string()).empty()) << reply;
    json fixed = reply;
    // The id has no fixed value to compare with, so it is only checked for being present and not
    // empty, then removed.
    fixed.erase("id");
    EXPECT_EQ(fixed, json({{"product", "VyrCore"},
                           {"vehicle_id", "Vyr core"},
                           {"robot_note", "hall 3"},
                           {"version", "0.1.5.220407"},
                           {"model", name.empty() ? "unknown" : name},
                           {"dsp_version", "Vyr core"},
                           {"gyro_version", "Vyr core"},
                           {"tessora_min_version_required", "v2.3.2.6"},
                           {"current_map", ""},
                           {"current_map_md5", ""},
                           {"model_md5", qlm::chasis::Model::Instance()->md5()},
                           {"architecture", "x86_64"}}));
  }
}

TEST_F(StatusRequestsTest, ParametersModelCalibrationAndProfilesAreSentAsTheStoresHoldThem) {
  json expected;
  std::string error;
  ASSERT_TRUE(qlm::ParamsServer::Instance()->getJson("VyrOrderAdapter", "", expected, error)) << error;
  // Makes sure that the comparison below is not between two documents lacking the plugin's
  // parameters.
  ASSERT_TRUE(expected["VyrOrderAdapter"].contains("VyrCoreNote"));
  EXPECT_EQ(status(1400, R"({"plugin":"VyrOrderAdapter"})").json(), expected);

  const std::vector<char> model = qlm::chasis::Model::Instance()->getRawJson();
  const std::vector<char> calibration = qlm::chasis::Calibration::Instance()->getRawJson();
  ASSERT_FALSE(model.empty());
  // Compared byte by byte, not as parsed JSON, so a reply that was parsed and written out again
  // with other spacing would fail.
  EXPECT_EQ(status(1500, "").body, std::string(model.begin(), model.end()));
  EXPECT_EQ(status(1511, "").body, std::string(calibration.begin(), calibration.end()));

  qlm_test::TempDir program;
  qlm_test::writeText(program.file("assets/profiles/maproperties.json"), R"({"colour":"red"})");
  // The assets object is shared by the whole process, so its folder is kept here and put back at
  // the end; otherwise later tests would look in the temporary folder.
  const std::string programDir = qlm::Assets::Instance()->programDir();
  qlm::Assets::Instance()->init(program.path());
  // The file name without its extension becomes the member that holds the file's content. Being an
  // EXPECT, a failure still lets the next line restore the folder.
  EXPECT_EQ(status(1700, "").json(), json::parse(R"({"maproperties":{"colour":"red"}})"));
  qlm::Assets::Instance()->init(programDir);
}

TEST_F(StatusRequestsTest, ABodyThatIsNotJsonIsRefusedOnBothPortsAndRaisesTheNotice) {
  struct Case {
    uint16_t port;
    uint16_t type;
    const char* api;
  };
  for (const Case& c : {Case{ports_.robotStatus, 1111, "status"}, Case{ports_.robotConfig, 4100, "config"}}) {
    SCOPED_TRACE(c.api);
    // Without the reset and the cleared log, the second round could pass on the notice and error
    // lines left by the first.
    qlm::ErrorCodes::Instance()->reset();
    log_.clear();
    const order_test::Answer answer = order_test::ask(c.port, c.type, R"({"keys":["model_md5")");
    // The same code as for JSON that is not an object, but with the shorter text.
    EXPECT_EQ(answer.json(), json({{"err_msg", "error data region"}, {"ret_code", 60002}}));
    // The notice and the parser's reason follow the reply.
    EXPECT_TRUE(order_test::waitUntil([] { return qlm::ErrorCodes::Instance()->noticeExists(57005); }));
    // Asserted because the two lines are read by index below: first the body as received, then the
    // parser's reason, of which only the beginning is compared.
    ASSERT_TRUE(order_test::waitUntil([&] { return log_.messages(boost::log::trivial::error).size() == 2; }));
    const std::vector<std::string> errors = log_.messages(boost::log::trivial::error);
    EXPECT_EQ(errors[0], R"([NetworkJSON][{"keys":["model_md5"])");
    EXPECT_EQ(errors[1].rfind(std::string("[Text][Parse JSON error in ") + c.api + " api: ", 0), 0u) << errors[1];
  }
}

}  // namespace
