// The map reader plug-in object with real parts: a user-data directory in a
// temporary folder, the real parameter store and runtime-data store, the
// default map asset of the run-time tree, and a subscriber connected to its
// map topic. Services are driven through the framework's service objects.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>
#include <nlohmann/json.hpp>

#include "chart_reader.h"
#include "chasis/info.h"
#include "core/service.h"
#include "support/chart_test_support.h"
#include "support/log_capture.h"
#include "utils/code.h"
#include "utils/error_codes.h"

namespace {

using google::protobuf::util::MessageDifferencer;
using qlm::core::ServiceValue;
using qlm::protocol::Message_Map;
using qlm::utils::runtimedatadb::RuntimeDataDB;

// Each test first prepares map files and a stored map name, then builds the reader with
// createReader() and calls run() directly, so the first load is finished when run() returns. Later
// steps go through call(), which looks a service up by name as another plug-in would. Outcomes are
// read from four places: the maps received by the sink, the names and MD5s the reader reports, the
// map name in the store, and the fatal codes. The codes are shared by the whole process, while
// files and plug-ins belong to one test.
const std::string kTopic = "qlm.protocol.Message_Map";
const std::string kDefaultAsset = "./assets/default.smap";

// Members are destroyed in reverse order, so the reader goes first, while the sink it is connected
// to and the user-data directory still exist.
class ChartReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ud_.paramsOpen());
    // The error codes live in a singleton. Without the reset, a code raised by an earlier test
    // could satisfy a fatal() check in this one.
    qlm::ErrorCodes::Instance()->reset();
    sink_.setSubscriberCallBack();
  }

  // A map reader set up as the host sets it up, its map topic connected to
  // the sink. jsonForm false switches the parameter UseNewMap off.
  void createReader(bool jsonForm = true) {
    reader_ = std::make_unique<ChartReader>();
    reader_->setName("ChartReader");
    reader_->setOriginalName("ChartReader");
    reader_->initialize();
    reader_->loadFromConfigFile();
    reader_->setSubscriberCallBack();
    std::string error;
    if (!jsonForm) {
      // The switch comes after set-up and before run(), so the very first load already uses the
      // text form. A failed assertion here leaves only this helper, and the sink then stays
      // unconnected.
      ASSERT_TRUE(reader_->params().setValue("UseNewMap", false, error)) << error;
    }
    reader_->connectTo(&sink_, kTopic);
  }

  // Stores a map name as a previous run would have.
  void storeMapName(const std::string& name) { ASSERT_TRUE(RuntimeDataDB("map").add("map", name)); }
  std::string storedMapName() {
    std::string value;
    // A new store object is opened for each call, so the answer comes from the database file and
    // not from anything the reader holds in memory.
    RuntimeDataDB("map").get("map", value);
    return value;
  }

  ServiceValue call(const std::string& service, const std::vector<ServiceValue>& args = {}) {
    qlm::core::BaseService* found = reader_->findService(service);
    if (!found) {
      // ASSERT macros need a void function, so a missing service is recorded as a failure and an
      // empty value is returned to let the test go on.
      ADD_FAILURE() << "no service " << service;
      return ServiceValue::none();
    }
    return found->invoke(args);
  }
  // The service answers -1 when the change fails, 0 when the same map with the same bytes is
  // already loaded, 1 when the file differs but its normal map does not, and 2 for another map or
  // a changed normal map.
  int32_t changeMap(const std::string& name) {
    return qlm::core::serviceValueToInt(call("changeMap", {ServiceValue::fromText(name)}));
  }
  bool reloadMap() { return qlm::core::serviceValueToBool(call("reloadMap")); }
  // Three texts: the map name, the MD5 of the file's bytes and the MD5 of the normal map. The last
  // two are empty for text maps.
  std::vector<std::string> current() { return call("getCurrentMapName").list; }
  void sendMap() { call("sendMapImmediately"); }

  static std::string hallText() { return chart_test::readText(chart_test::fixturePath("hall.smap")); }
  // Each call starts from the unchanged fixture, so edits do not add up from one call to the next.
  // The text is written anew by dump(1), so its bytes may differ from the fixture beyond the edit
  // itself.
  static std::string edited(const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json map = nlohmann::json::parse(hallText());
    edit(map);
    return map.dump(1);
  }
  static bool fatal(uint16_t code) { return qlm::ErrorCodes::Instance()->fatalExists(code); }

  chart_test::UserData ud_;
  chart_test::MapSink sink_;
  std::unique_ptr<ChartReader> reader_;
};

TEST_F(ChartReaderTest, FirstStartCopiesDefaultMapPublishesItAndStoresItsName) {
  createReader();
  reader_->run();

  const std::string asset = chart_test::readText(kDefaultAsset);
  ASSERT_FALSE(asset.empty()) << "the run-time tree holds " << kDefaultAsset;
  // With no stored name and no map file, the asset is copied byte for byte, which is why its MD5
  // can be compared with the published one below.
  EXPECT_EQ(chart_test::readText(ud_.mapFile("default")), asset);

  ASSERT_EQ(sink_.count(), 1);
  const Message_Map map = sink_.last();
  const std::string md5 = qlm::utils::code::md5(asset);
  EXPECT_EQ(map.map_directory(), md5);
  EXPECT_DOUBLE_EQ(map.header().resolution(), 20.0);        // 0.02 m per cell
  EXPECT_DOUBLE_EQ(map.header().max_pos().x(), 20000.0);    // a 20 m hall
  EXPECT_DOUBLE_EQ(map.advanced_point_list(0).pos().x(), 3000.0);

  const std::vector<std::string> names = current();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "default");
  EXPECT_EQ(names[1], md5);
  // An MD5 written as hexadecimal text has 32 characters.
  EXPECT_EQ(names[2].size(), 32u);
  EXPECT_EQ(storedMapName(), "default");
  EXPECT_EQ(qlm::chasis::Info::Instance()->getJson()["CURRENT_MAP"], "default");

  // Sending again publishes the map kept in memory, equal to the first message field by field.
  sendMap();
  EXPECT_EQ(sink_.count(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(sink_.last(), map));
}

TEST_F(ChartReaderTest, StoredMapWithoutFileFallsBackToTheOperatorsDefault) {
  storeMapName("floor9");
  // An operator's own default map is loaded as it is, not replaced.
  ud_.putMap("default", hallText());
  createReader();
  reader_->run();

  ASSERT_EQ(sink_.count(), 1);
  // The header's name comes from inside the file and stays "hall", while the reader reports the
  // name of the file it loaded, "default".
  EXPECT_EQ(sink_.last().header().map_name(), "hall");
  EXPECT_EQ(chart_test::readText(ud_.mapFile("default")), hallText());
  EXPECT_EQ(current()[0], "default");
  // The fallback also replaces the stored "floor9", so the next start asks for the map that was
  // really loaded.
  EXPECT_EQ(storedMapName(), "default");
}

TEST_F(ChartReaderTest, ChangeMapReportsWhatChanged) {
  createReader();
  reader_->run();
  ud_.putMap("hall", hallText());

  struct Step {
    std::string what;
    std::string name;
    std::string text;  // written to the map file first (empty: left as it is)
    int32_t result;
    bool published;
  };
  const std::vector<Step> steps = {
      {"another map", "hall", "", 2, true},
      {"same name, same bytes", "hall", "", 0, false},
      {"advanced point and header changed",
       "hall",
       edited([](nlohmann::json& m) {
         // Points and header version lie outside the normal lists, so the file's MD5 changes but
         // the normal map's does not, and the result is 1 instead of 2.
         m["advanced_point_list"][0]["pos"]["x"] = 2.5;
         m["header"]["version"] = "1.1";
       }),
       1, true},
      {"normal point changed", "hall", edited([](nlohmann::json& m) { m["normal_pos_list"][0]["x"] = 1.5; }), 2,
       true},
      {"other name, same normal map", "hall2", chart_test::readText(ud_.mapFile("hall")), 2, true},
  };
  // The order of the steps matters, because each one is compared with the map the step before it
  // left loaded.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.text.empty()) ud_.putMap(step.name, step.text);
    const int before = sink_.count();
    EXPECT_EQ(changeMap(step.name), step.result);
    EXPECT_EQ(sink_.count(), before + (step.published ? 1 : 0));
    // The file is hashed after the change. When nothing was published, last() is still the earlier
    // message, whose MD5 must match because the bytes are the same.
    const std::string md5 = qlm::utils::code::md5(chart_test::readText(ud_.mapFile(step.name)));
    EXPECT_EQ(current()[0], step.name);
    EXPECT_EQ(current()[1], md5);
    EXPECT_EQ(sink_.last().map_directory(), md5);
    EXPECT_EQ(storedMapName(), step.name);
  }
}

TEST_F(ChartReaderTest, FailedChangeKeepsTheCurrentMap) {
  createReader();
  reader_->run();
  ASSERT_EQ(sink_.count(), 1);
  const Message_Map loaded = sink_.last();
  const std::vector<std::string> before = current();

  qlm_test::LogCapture log;
  EXPECT_EQ(changeMap("absent"), -1);
  EXPECT_TRUE(fatal(ChartReader::kOpenError));
  EXPECT_NE(log.text().find("fatal|ChartReader|ChartReader::changeMap|[Text][Can not open map: " +
                            ud_.mapFile("absent") + "]"),
            std::string::npos)
      << log.text();

  // The text stops inside an open list, so the file can be read but not parsed and raises a
  // different code from the absent one.
  ud_.putMap("broken", "{\"header\": {\"map_name\": \"broken\"}, \"normal_pos_list\": [");
  EXPECT_EQ(changeMap("broken"), -1);
  EXPECT_TRUE(fatal(ChartReader::kParseError));

  // Names that would leave the maps folder are refused before any file is read.
  const std::vector<std::string> unsafe = {"../../etc/passwd", "..", "sub/hall", "a\\b", std::string("x\0y", 3)};
  // The last name is built with its length, 3, because a plain C string would end at the zero byte
  // and test only "x".
  for (const std::string& name : unsafe) {
    SCOPED_TRACE(name);
    EXPECT_EQ(changeMap(name), -1);
  }
  // Seven changes have failed by now: one absent file, one broken file and five refused names.
  // None may publish or alter the reported or stored name.
  EXPECT_EQ(sink_.count(), 1);
  EXPECT_EQ(current(), before);
  EXPECT_EQ(storedMapName(), "default");

  // The old map is still the one sent.
  sendMap();
  ASSERT_EQ(sink_.count(), 2);
  EXPECT_TRUE(MessageDifferencer::Equals(sink_.last(), loaded));

  // A later successful change clears the map errors.
  ud_.putMap("hall", hallText());
  EXPECT_EQ(changeMap("hall"), 2);
  // The codes are polled, so the test does not require them to be gone at the moment changeMap
  // returns.
  EXPECT_TRUE(chart_test::waitUntil(
      [] { return !fatal(ChartReader::kOpenError) && !fatal(ChartReader::kParseError); }));
}

TEST_F(ChartReaderTest, ReloadMapLoadsOnlyAChangedFileAndKeepsTheMapOnFailure) {
  storeMapName("hall");
  ud_.putMap("hall", hallText());
  createReader();
  reader_->run();
  ASSERT_EQ(sink_.count(), 1);
  const std::vector<std::string> first = current();
  EXPECT_EQ(first[0], "hall");

  // An unchanged file counts as success although nothing is loaded or published.
  EXPECT_TRUE(reloadMap());
  EXPECT_EQ(sink_.count(), 1);
  EXPECT_EQ(current(), first);

  // Only a heading in the advanced points changes, so the file's MD5 moves and the normal map's
  // stays, as the two comparisons below expect.
  ud_.putMap("hall", edited([](nlohmann::json& m) { m["advanced_point_list"][1]["dir"] = 0.25; }));
  EXPECT_TRUE(reloadMap());
  ASSERT_EQ(sink_.count(), 2);
  const std::vector<std::string> second = current();
  EXPECT_NE(second[1], first[1]);
  EXPECT_EQ(second[2], first[2]);
  const Message_Map reloaded = sink_.last();

  ud_.putMap("hall", edited([](nlohmann::json& m) { m.erase("header"); }));
  EXPECT_FALSE(reloadMap());
  EXPECT_TRUE(fatal(ChartReader::kNoHeaderError));
  EXPECT_EQ(current(), second);
  // The failed reload must not have touched the map in memory, so sending gives the edited map
  // from the reload before it.
  sendMap();
  EXPECT_TRUE(MessageDifferencer::Equals(sink_.last(), reloaded));
}

TEST_F(ChartReaderTest, SuccessfulChangeAfterAFailedStartMakesTheMapSendable) {
  storeMapName("hall");
  // Reflector and tag marks only: nothing a robot localises against.
  ud_.putMap("hall", edited([](nlohmann::json& m) {
    // These three lists are the ones that count as content. The header stays, so the load fails
    // for lack of content and not for a missing header.
    for (const char* list : {"normal_pos_list", "normal_line_list", "rssi_pos_list"}) m.erase(list);
  }));
  createReader();
  reader_->run();
  EXPECT_TRUE(fatal(ChartReader::kNoContentError));
  // No map was ever loaded, so there is nothing to send and the sink stays empty.
  sendMap();
  EXPECT_EQ(sink_.count(), 0);

  ud_.putMap("hall", hallText());
  // The name equals the stored one, yet the result is 2 because no map was loaded to compare with.
  EXPECT_EQ(changeMap("hall"), 2);
  EXPECT_EQ(sink_.count(), 1);
  sendMap();
  EXPECT_EQ(sink_.count(), 2);
  EXPECT_TRUE(chart_test::waitUntil([] { return !fatal(ChartReader::kNoContentError); }));
}

TEST_F(ChartReaderTest, MapFilesLinkedOutOfTheMapsFolderAreNotRead) {
  // Valid maps outside the maps folder, reached through links inside it; the
  // default map's link leads to a file that does not exist yet.
  const std::string outside = ud_.path() + "/outside";
  chart_test::writeText(outside + "/hall.smap", hallText());
  chart_test::writeText(outside + "/hall.map", chart_test::readText(chart_test::fixturePath("hall.map")));
  // Both "leak" targets exist and hold valid maps, so the link itself is the only reason left to
  // refuse them.
  std::filesystem::create_symlink(outside + "/hall.smap", ud_.mapFile("leak"));
  std::filesystem::create_symlink(outside + "/hall.map", ud_.mapFile("leak", "map"));
  std::filesystem::create_symlink(outside + "/default.smap", ud_.mapFile("default"));
  storeMapName("leak");

  qlm_test::LogCapture log;
  createReader();
  reader_->run();
  EXPECT_EQ(sink_.count(), 0);
  EXPECT_TRUE(fatal(ChartReader::kOpenError));
  // Falling back to the default map copies the asset to default.smap. Writing through the dangling
  // link would create this file outside the maps folder.
  EXPECT_FALSE(std::filesystem::exists(outside + "/default.smap"));
  EXPECT_NE(log.text().find("'leak.smap' leaves its folder through a symbolic link"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("'default.smap' holds a symbolic link that leads nowhere"), std::string::npos);

  EXPECT_EQ(changeMap("leak"), -1);
  EXPECT_FALSE(reloadMap());
  std::string error;
  // The switch to the text form makes the next change try leak.map, so the link check is covered
  // for both file types.
  ASSERT_TRUE(reader_->params().setValue("UseNewMap", false, error)) << error;
  EXPECT_EQ(changeMap("leak"), -1);
  EXPECT_EQ(sink_.count(), 0);
}

TEST_F(ChartReaderTest, TextFormLoadsChangesAndReloads) {
  storeMapName("hall");
  ud_.putMap("hall", chart_test::readText(chart_test::fixturePath("hall.map")), "map");
  createReader(false);
  reader_->run();
  ASSERT_EQ(sink_.count(), 1);
  EXPECT_DOUBLE_EQ(sink_.last().normal_pos_list(0).x(), 10.0);  // text maps are not scaled
  EXPECT_EQ(current(), (std::vector<std::string>{"hall", "", ""}));

  EXPECT_EQ(changeMap("absent"), -1);
  EXPECT_TRUE(fatal(ChartReader::kOpenError));

  ud_.putMap("second", "DATA\n7 8\n", "map");
  EXPECT_EQ(changeMap("second"), 2);
  // The count goes from 1 to 2, which also shows that the failed change to "absent" published
  // nothing.
  ASSERT_EQ(sink_.count(), 2);
  EXPECT_DOUBLE_EQ(sink_.last().normal_pos_list(0).x(), 7.0);
  EXPECT_EQ(current()[0], "second");
  EXPECT_EQ(storedMapName(), "second");

  // Text maps carry no MD5: a reload always reads the file again.
  EXPECT_TRUE(reloadMap());
  EXPECT_EQ(sink_.count(), 3);
}

}  // namespace
