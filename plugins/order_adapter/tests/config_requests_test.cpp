// The configuration port of the order interface, with real frames from a
// socket: parameters of every plug-in set in memory (4100), saved to
// robot.param (4101, read back with SQLite) and reloaded (4102), each value
// checked against its parameter's type without wrapping; the robot model
// replaced (4200); and the refusals with their codes and texts.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "chasis/model.h"
#include "core/params_server.h"
#include "support/robot_protocol.h"

namespace {

using nlohmann::json;

// A plug-in with a parameter of each numeric type the port can set, each
// with its type's whole range.
class ParamTypes : public qlm::NPluginInterface {
 public:
  // Each range spans its whole type, so a refusal in the tests below comes from the check against
  // the type and not from a limit set here.
  void loadFromConfigFile() override {
    loadParam(Int, "Int", 0, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), "Other", "int", false);
    loadParam(Int64, "Int64", 0, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), "Other",
              "int64", false);
    loadParam(Uint64, "Uint64", 0, 0, std::numeric_limits<unsigned long long>::max(), "Other", "uint64", false);
    // lowest() and not min(): for floating types min() is the smallest positive value, which would
    // leave the default 0 and all negative numbers outside the range.
    loadParam(Float, "Float", 0.0f, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max(), "Other",
              "float", false);
    loadParam(Double, "Double", 0.0, std::numeric_limits<double>::lowest(), std::numeric_limits<double>::max(),
              "Other", "double", false);
  }
  void setSubscriberCallBack() override { setInitialized(true); }
  void run() override {}

  qlm::MutableParam<int> Int;
  qlm::MutableParam<long long> Int64;
  qlm::MutableParam<unsigned long long> Uint64;
  qlm::MutableParam<float> Float;
  qlm::MutableParam<double> Double;
};

// Puts ParamTypes beside the order adapter, so that one request can address two plug-ins. Requests
// go through config(type, body) of the base fixture; value() and stored() then show the running
// and the saved state apart from each other.
class ConfigRequestsTest : public order_test::RobotProtocolTest {
 protected:
  void SetUp() override {
    RobotProtocolTest::SetUp();
    order_test::setUpLikeTheHost(types_, "ParamTypes", lua_.get());
  }

  // The running value of a parameter, as the parameter store lists it.
  json value(const std::string& plugin, const std::string& key) {
    // The result and the error text of getJson are not looked at: for a name it does not fill in,
    // operator[] adds a null, so the caller's comparison fails without an exception.
    json out;
    std::string error;
    qlm::ParamsServer::Instance()->getJson(plugin, key, out, error);
    return out[plugin][key]["value"];
  }
  // The value robot.param holds.
  std::string stored(const std::string& plugin, const std::string& key) {
    // A separate read-only connection for each call sees what has been written to the file and not
    // what the process holds in memory.
    SQLite::Database db(userData_.path("resources/params/robot.param"), SQLite::OPEN_READONLY);
    // Each plug-in has a table of its own. SQL cannot bind a table name, so it is put in as a
    // quoted identifier, while the key is bound. A missing row gives "(none)", a missing table
    // throws.
    SQLite::Statement select(db, "SELECT Value FROM \"" + plugin + "\" WHERE Key = ?");
    select.bind(1, key);
    return select.executeStep() ? select.getColumn(0).getString() : std::string("(none)");
  }
  // Builds the whole reply, and the tests compare whole objects, so a further member in an answer
  // would fail them as well.
  static json refusal(uint16_t code, const std::string& text) { return {{"err_msg", text}, {"ret_code", code}}; }

  // As a fixture member it is new for each test and still exists while TearDown runs.
  ParamTypes types_;
};

const json kOk = {{"ret_code", 0}};

// The mismatch text ends with the number of the parameter's type; taking it from the store keeps
// that number out of the expected texts. Both names must exist, as the results of find() are used
// unchecked.
std::string typeId(const std::string& plugin, const std::string& key) {
  return std::to_string(qlm::ParamsServer::Instance()->find(plugin)->find(key)->type());
}

// 4100 must leave the file at its old 50 while the running value is 200; 4101 must bring both to
// 300.
TEST_F(ConfigRequestsTest, SetChangesTheRunningValueAndSaveAlsoTheStoredOne) {
  EXPECT_EQ(config(4100, R"({"VyrOrderAdapter":{"VyrOrderReqMinInterval":200}})").json(), kOk);
  EXPECT_EQ(value("VyrOrderAdapter", "VyrOrderReqMinInterval"), 200);
  EXPECT_EQ(stored("VyrOrderAdapter", "VyrOrderReqMinInterval"), "50");
  EXPECT_EQ(log_.containing("[Param][VyrOrderReqMinInterval|unsigned|VyrOrderAdapter|200|set]").size(), 1u);

  EXPECT_EQ(config(4101, R"({"VyrOrderAdapter":{"VyrOrderReqMinInterval":300}})").json(), kOk);
  EXPECT_EQ(value("VyrOrderAdapter", "VyrOrderReqMinInterval"), 300);
  EXPECT_EQ(stored("VyrOrderAdapter", "VyrOrderReqMinInterval"), "300");

  // 20000 is of the right type but above the maximum of 10000, so it gets the range code 40312 and
  // not the save mismatch code 40310. The 300 saved before must survive.
  EXPECT_EQ(config(4101, R"({"VyrOrderAdapter":{"VyrOrderReqMinInterval":20000}})").json(),
            refusal(40312, "Save param VyrOrderAdapter: VyrOrderReqMinInterval aborted, value 20000 is larger than "
                           "max value: 10000"));
  EXPECT_EQ(stored("VyrOrderAdapter", "VyrOrderReqMinInterval"), "300");
  // An empty body is accepted as nothing to change, unlike with 4102, which demands an array.
  EXPECT_EQ(config(4100, "").json(), kOk);
  EXPECT_EQ(config(4101, "").json(), kOk);
}

TEST_F(ConfigRequestsTest, AValueIsTakenOnlyWhenItFitsItsParametersTypeWithoutWrapping) {
  struct Case {
    const char* plugin;
    const char* key;
    const char* value;
    json running;  // null: refused as a type mismatch, the value unchanged
  };
  // The values are JSON text, so a string brings its own quotes. 4294967297 is 2^32 + 1 and would
  // wrap to 1 in 32 bits; 9223372036854775808 is 2^63, one above the signed maximum; 1e39 exceeds
  // the largest float, about 3.4e38. An integer is taken for a Float, but 20.0 or 1.0 is not taken
  // for an integer parameter, nor 0 for a boolean.
  const std::vector<Case> cases = {
      {"VyrOrderAdapter", "VyrOrderReqMinInterval", "-1", nullptr},
      {"VyrOrderAdapter", "VyrOrderReqMinInterval", "4294967297", nullptr},
      {"VyrOrderAdapter", "VyrOrderReqMinInterval", "20.0", nullptr},
      {"VyrOrderAdapter", "VyrOrderReqMinInterval", "70", 70},
      {"VyrOrderAdapter", "RegardEmergencyAsError", "0", nullptr},
      {"VyrOrderAdapter", "RegardEmergencyAsError", "false", false},
      {"VyrOrderAdapter", "VyrCoreNote", "5", nullptr},
      {"VyrOrderAdapter", "VyrCoreNote", R"("dock")", "dock"},
      // An unsigned 16-bit parameter is of no type the port sets.
      {"VyrOrderAdapter", "VyrWebSocketServerPort", "9000", nullptr},
      {"ParamTypes", "Int", "1.0", nullptr},
      {"ParamTypes", "Int", "2147483648", nullptr},
      {"ParamTypes", "Int", "-2147483649", nullptr},
      {"ParamTypes", "Int", "-5", -5},
      {"ParamTypes", "Int64", "9223372036854775808", nullptr},
      {"ParamTypes", "Int64", "-9223372036854775808", std::numeric_limits<long long>::min()},
      {"ParamTypes", "Uint64", "-1", nullptr},
      {"ParamTypes", "Uint64", "18446744073709551615", std::numeric_limits<unsigned long long>::max()},
      {"ParamTypes", "Float", "1e39", nullptr},
      {"ParamTypes", "Float", "1", 1.0},
      {"ParamTypes", "Double", "1e300", 1e300},
      {"ParamTypes", "Double", "true", nullptr},
  };
  struct Operation {
    uint16_t type;
    uint16_t mismatch;
    const char* words;
  };
  // The save round starts from the values the set round left: the interval is then 70 and no
  // longer 50. That is why each refusal is compared with a value read just before it and not with
  // the default.
  for (const Operation op : {Operation{4100, 40300, "set"}, Operation{4101, 40310, "save"}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(op.type) + " " + c.key + " " + c.value);
      const json before = value(c.plugin, c.key);
      // Gives, for example, {"ParamTypes":{"Int":-5}}.
      const std::string body = std::string(R"({")") + c.plugin + R"(":{")" + c.key + R"(":)" + c.value + "}}";
      const json reply = config(op.type, body).json();
      // Only null selects the refusal; the expected value false is a JSON boolean and takes the
      // other branch.
      if (c.running.is_null()) {
        EXPECT_EQ(reply, refusal(op.mismatch, std::string(op.words) + " param error, param type mismatch: " + c.plugin +
                                                  " -> " + c.key + " # " + typeId(c.plugin, c.key)));
        EXPECT_EQ(value(c.plugin, c.key), before);
      } else {
        EXPECT_EQ(reply, kOk);
        EXPECT_EQ(value(c.plugin, c.key), c.running);
      }
    }
  }
}

TEST_F(ConfigRequestsTest, AFailureEndsTheRequestAndKeepsWhatWasAppliedBeforeIt) {
  struct Case {
    std::string body;
    uint16_t setCode;
    std::string text;  // after "set param error" / "save param error"
  };
  // ParamTypes stands first in the text and also in the sorted key order of nlohmann's default
  // object, so its Int is applied before the entry that fails.
  const std::vector<Case> cases = {
      {R"({"ParamTypes":{"Int":7},"VyrOrderAdapter":{"Nope":1}})", 40301,
       ", can't find this param: VyrOrderAdapter -> Nope"},
      {R"({"ParamTypes":{"Int":7},"ZNoSuchPlugin":{"Int":1}})", 40301, ", can't find this plugin: ZNoSuchPlugin"},
      {R"({"ParamTypes":{"Int":7},"VyrOrderAdapter":5})", 40300, ", request type error"},
  };
  for (const uint16_t type : {4100, 4101}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + c.body);
      std::string error;
      // Back to 0 in memory, so that a 7 seen afterwards can only come from this request.
      ASSERT_TRUE(qlm::ParamsServer::Instance()->find("ParamTypes")->setValue<int>("Int", 0, error)) << error;
      const bool save = type == 4101;
      // The save codes lie 10 above the set codes: 40301 becomes 40311, and 40300 becomes 40310.
      EXPECT_EQ(config(type, c.body).json(),
                refusal(c.setCode + (save ? 10 : 0), std::string(save ? "save" : "set") + " param error" + c.text));
      EXPECT_EQ(value("ParamTypes", "Int"), 7);
      // Although the request is refused, a save has already written the 7; a set leaves the file
      // at 0.
      EXPECT_EQ(stored("ParamTypes", "Int"), save ? "7" : "0");
      // Without writing 0 back, the 7 of this case would still be in the file and the next save
      // case would pass without having stored anything.
      if (save) {
        ASSERT_TRUE(qlm::ParamsServer::Instance()->find("ParamTypes")->saveValue<int>("Int", 0, false, error));
      }
    }
  }
  EXPECT_EQ(config(4100, "[1]").json(), refusal(60002, "error data region, data is not JSON object"));
  EXPECT_EQ(config(4103, "{}").json(), refusal(60001, "unknown api type"));
}

TEST_F(ConfigRequestsTest, ReloadRestoresTheDefaultsOfEveryPluginOrOfTheNamedOnes) {
  // Saves with 4101, so that memory and file both differ from the defaults. A failing ASSERT_EQ
  // leaves only the lambda, and the test goes on.
  auto changeBoth = [&] {
    ASSERT_EQ(config(4101, R"({"ParamTypes":{"Int":9},"VyrOrderAdapter":{"VyrOrderReqMinInterval":200}})").json(),
              kOk);
  };
  changeBoth();
  EXPECT_EQ(config(4102, "").json(), refusal(60002, "error data region, data is not JSON array"));
  EXPECT_EQ(config(4102, "{}").json(), refusal(60002, "error data region, data is not JSON array"));
  // The empty array stands for every plug-in. The file is reset too, not just the running value.
  EXPECT_EQ(config(4102, "[]").json(), kOk);
  EXPECT_EQ(value("VyrOrderAdapter", "VyrOrderReqMinInterval"), 50);
  EXPECT_EQ(stored("VyrOrderAdapter", "VyrOrderReqMinInterval"), "50");
  EXPECT_EQ(value("ParamTypes", "Int"), 0);

  changeBoth();
  // Entries without a plug-in name, or with one that is not a string, are passed over, and so is
  // the 3 among the parameters. Only ParamTypes' Int is reloaded; the interval keeps its 200.
  EXPECT_EQ(config(4102, R"([{"params":["Int"]},{"plugin":5},{"plugin":"ParamTypes","params":[3,"Int"]}])").json(),
            kOk);
  EXPECT_EQ(value("ParamTypes", "Int"), 0);
  EXPECT_EQ(value("VyrOrderAdapter", "VyrOrderReqMinInterval"), 200);
  // An empty "params" list means all parameters of the named plug-in.
  EXPECT_EQ(config(4102, R"([{"plugin":"VyrOrderAdapter","params":[]}])").json(), kOk);
  EXPECT_EQ(value("VyrOrderAdapter", "VyrOrderReqMinInterval"), 50);

  EXPECT_EQ(config(4102, R"([5])").json(), refusal(40320, "reload param error, request type error"));
  EXPECT_EQ(config(4102, R"([{"plugin":"NoSuchPlugin"}])").json(),
            refusal(40321, "reload param error, can't find this plugin: NoSuchPlugin"));
}

TEST_F(ConfigRequestsTest, ANewModelIsStoredAndTheModelInForceChangesNothing) {
  const std::string modelFile = userData_.path("resources/models/robot.model");
  const std::string current = qlm_test::readText(modelFile);
  // Precondition of the first request: if the file and the model in force differed, sending the
  // file's text would be a replacement and not a repetition.
  ASSERT_EQ(qlm::utils::code::md5(current), qlm::chasis::Model::Instance()->md5());
  log_.clear();
  EXPECT_EQ(config(4200, current).json(), kOk);
  EXPECT_EQ(log_.containing("robot.model's md5 is same as previous robot.model, do nothing").size(), 1u);
  // The store was not asked: it would have logged its own verdict.
  EXPECT_TRUE(log_.containing("robot.model md5 same").empty());

  EXPECT_EQ(config(4200, order_test::modelText("replacement")).json(), kOk);
  EXPECT_EQ(qlm::chasis::Model::Instance()->getModelParam<std::string>("model"), "replacement");
  EXPECT_EQ(json::parse(qlm_test::readText(modelFile))["model"], "replacement");

  // An empty body has a code of its own, 40070, and a JSON object that is no usable model gets
  // 40069; only JSON of another kind, such as the array below, gets the general 60002.
  const json empty = config(4200, "").json();
  EXPECT_EQ(empty.value("ret_code", 0), 40070) << empty;
  EXPECT_EQ(log_.containing("[Text][Set robot.model error: ").size(), 1u);
  const json notAModel = config(4200, R"({"deviceTypes":[]})").json();
  EXPECT_EQ(notAModel.value("ret_code", 0), 40069) << notAModel;
  EXPECT_FALSE(notAModel.value("err_msg", std::string()).empty());
  EXPECT_EQ(config(4200, "[]").json(), refusal(60002, "error data region, data is not JSON object"));
  // None of the three refusals may have touched the model put in force above.
  EXPECT_EQ(qlm::chasis::Model::Instance()->getModelParam<std::string>("model"), "replacement");
}

}  // namespace
