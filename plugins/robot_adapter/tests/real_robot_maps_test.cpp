// Map synchronisation of the real robot record against a fake robot that
// pushes its maps and current map: which files of the scene archive are
// uploaded (and with which bytes), the switch to a changed current map with
// the load and relocalisation polls, switchMap, malformed map reports, the
// bound and the retirement that end the polls, unreadable archives, and
// decisions taken on each request's own result while other threads raise
// and clear the process-wide network error.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "real_robot.h"
#include "scene/scene.h"
#include "scene/zip_reader.h"
#include "scene/zip_writer.h"
#include "support/fake_robot.h"
#include "support/link_test_support.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "utils/code.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"

using qlm::scene::Scene;
using qlm::scene::ZipWriter;
using qlm_test::FakeRobot;
using qlm_test::LogCapture;
using vyr::real_robot;
using Answer = qlm_test::FakeRobot::Answer;
using namespace std::chrono_literals;

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using ArchivePtr = std::shared_ptr<const Scene::Archive>;

const std::string kFolder = "robots/AMB-01/maps/";
// Map files are binary: a zero byte and bytes that are not UTF-8.
const std::string kMap1("MAPDATA-1\0\xff\xfe", 12);
const std::string kMap2("MAPDATA-2\0\xc3(", 12);

std::string md5(const std::string& bytes) { return qlm::utils::code::md5(bytes); }

qlm::ErrorCodes& errors() { return *qlm::ErrorCodes::Instance(); }

// Sets a scene holding `entries` (after "vyr.scene") into the store and
// returns the store's archive.
ArchivePtr sceneWith(const Entries& entries) {
  ZipWriter writer;
  std::string error;
  EXPECT_TRUE(writer.add(Scene::kSceneEntry, "{}", error)) << error;
  for (const auto& e : entries) EXPECT_TRUE(writer.add(e.first, e.second, error)) << error;
  EXPECT_TRUE(Scene::Instance()->set(writer.archive(), error)) << error;
  return Scene::Instance()->archive();
}

nlohmann::json reportedMap(const std::string& name, const std::string& md5Text) {
  return {{"name", name}, {"md5", md5Text}};
}

// A record linked to `fake`, returned once its status shows what the robot
// pushes: `maps` (null: the field left out) and `currentMap`.
std::unique_ptr<real_robot> linkedRecord(FakeRobot& fake, const nlohmann::json& maps, const std::string& currentMap,
                                         vyr::LinkTimings timings = qlm_test::shortLinkTimings()) {
  auto message = nlohmann::json::parse(qlm_test::pushedMessage("AMB-01", {{"current_map", currentMap}}));
  if (!maps.is_null()) message["maps"] = maps;
  fake.setPushMessage(message.dump());
  auto robot = std::make_unique<real_robot>("AMB-01", fake.ip(), 100, timings);
  const std::string expected = maps.dump();
  EXPECT_TRUE(qlm_test::waitUntil([&] {
    const auto status = robot->getRobotStatus();
    const auto text = qlm_test::paramText(status, "maps");
    return status.current_map() == currentMap && text && nlohmann::json::parse(*text) == maps;
  })) << expected;
  return robot;
}

std::vector<std::string> bodies(const FakeRobot& fake, uint16_t port) {
  std::vector<std::string> out;
  for (const auto& f : fake.frames(port)) out.push_back(f.body);
  return out;
}

std::vector<int> types(const FakeRobot& fake, uint16_t port) {
  std::vector<int> out;
  for (const auto& f : fake.frames(port)) out.push_back(f.header.type);
  return out;
}

// The map synchronisation's own lines above debug, in order (the requests'
// lines left out).
std::vector<std::string> syncLines(const LogCapture& log) {
  static const std::set<std::string> functions = {
      "vyr::real_robot::updateScene", "vyr::real_robot::switchMap", "vyr::real_robot::reportedMaps",
      "vyr::real_robot::requestMapSwitch", "vyr::real_robot::waitForMapLoad"};
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.plugin == "VyrRobotAdapter" && functions.count(l.function) != 0 && l.severity > boost::log::trivial::debug)
      out.push_back(l.message);
  return out;
}

// A fake robot that pushes its status steadily, so the record's push stream
// never times out and drops the request connections under a test.
struct PushingRobot : FakeRobot {
  PushingRobot() { setPushMessage(qlm_test::pushedMessage("AMB-01")); }
};

class RealRobotMaps : public ::testing::Test {
 protected:
  void SetUp() override {
    errors().reset();
    // The process-wide logger is made here, before any record's thread
    // uses it, so its lazy set-up is not raced by the first record.
    (void)coreLogger::get();
  }
  void TearDown() override { errors().reset(); }
};

}  // namespace

TEST_F(RealRobotMaps, RobotWithoutMapsGetsEveryFileOfItsFolderAsItIs) {
  FakeRobot fake;
  LogCapture log;  // outlives the record, whose thread logs until it ends
  auto robot = linkedRecord(fake, nullptr, "m1");
  const ArchivePtr scene = sceneWith({{kFolder, ""},
                                      {kFolder + "m1.smap", kMap1},
                                      {"robots/AMB-01/models/robot.model", "{}"},
                                      {"robots/AMB-02/maps/m1.smap", "other robot"},
                                      {kFolder + "sub/x.smap", kMap2},
                                      {"backup/" + kFolder + "old.smap", "old"}});
  log.clear();
  robot->updateScene(scene);

  // Every map file, in archive order, byte for byte; nothing else.
  EXPECT_EQ(bodies(fake, 19207), (std::vector<std::string>{kMap1, kMap2, "old"}));
  EXPECT_EQ(types(fake, 19207), (std::vector<int>{4010, 4010, 4010}));
  EXPECT_EQ(fake.frames(19205).size(), 0u);
  EXPECT_EQ(fake.frames(19204).size(), 0u);
  EXPECT_EQ(log.containing("no previous md5"),
            (std::vector<std::string>{
                "[upload new map][info|AMB-01|" + kFolder + "m1.smap|no previous md5|" + md5(kMap1) + "]",
                "[upload new map][info|AMB-01|" + kFolder + "sub/x.smap|no previous md5|" + md5(kMap2) + "]",
                "[upload new map][info|AMB-01|backup/" + kFolder + "old.smap|no previous md5|" + md5("old") + "]"}))
      << log.text();
  EXPECT_EQ(log.containing("[upload new map][receive|AMB-01|{}]").size(), 3u);
  // The map bytes reach the robot only, never a log line; a robot that
  // reports no maps is no error.
  EXPECT_TRUE(log.containing("MAPDATA").empty());
  EXPECT_TRUE(log.containing("maps is not json array").empty());
}

TEST_F(RealRobotMaps, UploadsOnlyChangedFilesAndLeavesTheCurrentMapWhenItIsUnchanged) {
  const std::string map3 = "third";
  FakeRobot fake;
  // m2: the first of two reports of one name wins; m3: digests are compared
  // exactly, so an upper-case report differs.
  std::string upper = md5(map3);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  LogCapture log;  // outlives the record, whose thread logs until it ends
  auto robot = linkedRecord(fake,
                            nlohmann::json::array({reportedMap("m1.smap", md5(kMap1)), reportedMap("m2.smap", "old"),
                             reportedMap("m2.smap", md5(kMap2)), reportedMap("m3.smap", upper)}),
                            "m1");
  const ArchivePtr scene =
      sceneWith({{kFolder + "m1.smap", kMap1}, {kFolder + "m2.smap", kMap2}, {kFolder + "m3.smap", map3}});
  log.clear();
  robot->updateScene(scene);

  EXPECT_EQ(bodies(fake, 19207), (std::vector<std::string>{kMap2, map3}));
  EXPECT_EQ(fake.frames(19205).size(), 0u);
  EXPECT_EQ(fake.frames(19204).size(), 0u);
  EXPECT_EQ(log.containing("[Text][AMB-01 don't need to upload map " + kFolder + "m1.smap]").size(), 1u);
  EXPECT_EQ(syncLines(log),
            (std::vector<std::string>{
                "[upload exist map][info|AMB-01|" + kFolder + "m2.smap|old|" + md5(kMap2) + "]",
                "[upload exist map][receive|AMB-01|{}]",
                "[Text][AMB-01 current map " + kFolder + "m1.smap remain!]",
                "[upload exist map][info|AMB-01|" + kFolder + "m3.smap|" + upper + "|" + md5(map3) + "]",
                "[upload exist map][receive|AMB-01|{}]",
                "[Text][AMB-01 current map " + kFolder + "m1.smap remain!]"}))
      << log.text();
  EXPECT_EQ(log.containing("[real robot][AMB-01|" + kFolder + "m2.smap|").size(), 2u);
}

TEST_F(RealRobotMaps, ChangedCurrentMapIsSwitchedPolledAndConfirmed) {
  FakeRobot fake;
  fake.answerOnce(19204, 1022, Answer::json(R"({"loadmap_status":2})"));
  fake.answerOnce(19204, 1022, Answer::json(R"({"loadmap_status":2})"));
  fake.answer(19204, 1022, Answer::json(R"({"loadmap_status":1})"));
  fake.answerOnce(19204, 1021, Answer::json(R"({"reloc_status":2})"));
  fake.answer(19204, 1021, Answer::json(R"({"reloc_status":3})"));
  LogCapture log;  // outlives the record, whose thread logs until it ends
  auto robot = linkedRecord(fake, nlohmann::json::array({reportedMap("m1.smap", "old")}), "m1");
  const ArchivePtr scene = sceneWith({{kFolder + "m1.smap", kMap1}});
  log.clear();
  robot->updateScene(scene);

  EXPECT_EQ(bodies(fake, 19207), std::vector<std::string>{kMap1});
  ASSERT_EQ(types(fake, 19205), (std::vector<int>{2022, 2003})) << log.text();
  EXPECT_EQ(bodies(fake, 19205), (std::vector<std::string>{R"({"map_name":"m1"})", ""}));
  ASSERT_EQ(types(fake, 19204), (std::vector<int>{1022, 1022, 1022, 1021, 1021}));
  // Each poll waits a poll period after the answer before.
  const auto period = qlm_test::shortLinkTimings().poll;
  const auto polls = fake.frames(19204);
  EXPECT_GE(polls[0].arrived - fake.frames(19205)[0].arrived, period);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i].arrived - polls[i - 1].arrived, period) << i;

  EXPECT_EQ(syncLines(log),
            (std::vector<std::string>{
                "[upload exist map][info|AMB-01|" + kFolder + "m1.smap|old|" + md5(kMap1) + "]",
                "[upload exist map][receive|AMB-01|{}]",
                "[Text][AMB-01 current map " + kFolder + "m1.smap changed, switch map!]",
                R"([real robot][AMB-01|switch map data|{"map_name":"m1"}])",
                "[Text][AMB-01 wait for loading map status...]",
                "[real robot][AMB-01|map is loading]",
                "[real robot][AMB-01|map is loading]",
                "[real robot][AMB-01|load map success]",
                "wait for reloc status",
                "[real robot][AMB-01|relocing]",
                "[real robot][AMB-01|reloc complete, wait for comfirm]",
                "comfirm reloc"}))
      << log.text();
}

TEST_F(RealRobotMaps, SwitchMapGoesOnUnlessTheRobotRefuses) {
  struct Case {
    const char* name;
    std::string switchAnswer;
    bool polls;
  };
  const std::vector<Case> cases = {
      {"ret_code 0", R"({"ret_code":0})", true},
      {"no ret_code", R"({"message":"ok"})", true},
      {"ret_code 7", R"({"ret_code":7})", false},
      {"ret_code not a number", R"({"ret_code":"0"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushingRobot fake;
    fake.answer(19205, 2022, Answer::json(c.switchAnswer));
    fake.answer(19204, 1022, Answer::json(R"({"loadmap_status":1})"));
    fake.answer(19204, 1021, Answer::json(R"({"reloc_status":3})"));
    fake.answer(19205, 2003, Answer::json(R"({"ret_code":0})"));
    LogCapture log;  // outlives the record, whose thread logs until it ends
    real_robot robot("AMB-01", fake.ip(), 100, qlm_test::shortLinkTimings());
    log.clear();
    robot.switchMap("地图");

    // The name goes as UTF-8, `length` counting its bytes.
    const auto sent = fake.frames(19205);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].body, "{\"map_name\":\"\xe5\x9c\xb0\xe5\x9b\xbe\"}");
    EXPECT_EQ(sent[0].header.length, sent[0].body.size());
    const auto fail = log.containing("switch map fail");
    if (c.polls) {
      EXPECT_TRUE(fail.empty()) << log.text();
      EXPECT_EQ(types(fake, 19204), (std::vector<int>{1022, 1021}));
      EXPECT_EQ(types(fake, 19205), (std::vector<int>{2022, 2003}));
      EXPECT_EQ(log.containing(R"([real robot switchMap][AMB-01|comfirm reloc|{"ret_code":0}])").size(), 1u)
          << log.text();
    } else {
      EXPECT_EQ(fail, std::vector<std::string>{"[real robot switchMap][AMB-01|switch map fail|" + c.switchAnswer +
                                               "]"});
      EXPECT_EQ(fake.frames(19204).size(), 0u);
      EXPECT_EQ(sent.size(), 1u);
    }
  }
}

TEST_F(RealRobotMaps, MapNameThatIsNotUtf8EndsTheSwitchWithALine) {
  PushingRobot fake;
  LogCapture log;  // outlives the record, whose thread logs until it ends
  real_robot robot("AMB-01", fake.ip(), 100, qlm_test::shortLinkTimings());
  log.clear();
  robot.switchMap("m\xff");
  EXPECT_EQ(log.containing("[real robot switchMap][AMB-01|switchMap ended|").size(), 1u) << log.text();
  EXPECT_EQ(fake.frames(19205).size(), 0u);
  EXPECT_EQ(fake.frames(19204).size(), 0u);
}

TEST_F(RealRobotMaps, MalformedMapReportsAreLoggedAndLeftOut) {
  struct Case {
    const char* name;
    nlohmann::json maps;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"not an array", "abc", "maps is not json array"},
      {"element not an object", nlohmann::json::array({1}), "map is not json object"},
      {"name not a text", nlohmann::json::array({{{"name", 5}, {"md5", "x"}}}),
       R"([real robot][AMB-01|map name or md5 is not string|{"md5":"x","name":5}])"},
      {"md5 missing", nlohmann::json::array({{{"name", "m1.smap"}}}), "map name or md5 is not string"},
  };
  const ArchivePtr scene = sceneWith({{kFolder + "m1.smap", kMap1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRobot fake;
    LogCapture log;  // outlives the record, whose thread logs until it ends
    auto robot = linkedRecord(fake, c.maps, "m1");
    log.clear();
    robot->updateScene(scene);
    EXPECT_EQ(log.containing(c.line).size(), 1u) << log.text();
    EXPECT_TRUE(log.containing("updateScene ended").empty()) << log.text();
    // The robot reports no usable map: the file goes as a new one.
    EXPECT_EQ(bodies(fake, 19207), std::vector<std::string>{kMap1});
    EXPECT_EQ(log.containing("no previous md5").size(), 1u);
  }
}

TEST_F(RealRobotMaps, PollsEndAtTheirBound) {
  struct Case {
    const char* name;
    std::string loadAnswer;
    std::string relocAnswer;
    std::string line;
  };
  // A status that is not a number counts as none.
  const std::vector<Case> cases = {
      {"map never loaded", R"({"loadmap_status":2})", "{}", "[real robot switchMap][AMB-01|load map timeout]"},
      {"position never found", R"({"loadmap_status":1})", R"({"reloc_status":"3"})",
       "[real robot switchMap][AMB-01|reloc timeout]"},
  };
  vyr::LinkTimings timings = qlm_test::shortLinkTimings();
  timings.mapWait = 300ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PushingRobot fake;
    fake.answer(19204, 1022, Answer::json(c.loadAnswer));
    fake.answer(19204, 1021, Answer::json(c.relocAnswer));
    LogCapture log;  // outlives the record, whose thread logs until it ends
    real_robot robot("AMB-01", fake.ip(), 100, timings);
    log.clear();
    robot.switchMap("m1");
    EXPECT_EQ(log.containing(c.line).size(), 1u) << log.text();
    EXPECT_EQ(types(fake, 19205), std::vector<int>{2022});
    EXPECT_GE(fake.frames(19204).size(), 2u);
  }
}

TEST_F(RealRobotMaps, RetiringTheRecordStopsTheWaitAtOnce) {
  PushingRobot fake;
  fake.answer(19204, 1022, Answer::json(R"({"loadmap_status":2})"));
  vyr::LinkTimings timings = qlm_test::shortLinkTimings();
  timings.mapWait = std::chrono::minutes(10);
  LogCapture log;  // outlives the record, whose thread logs until it ends
  real_robot robot("AMB-01", fake.ip(), 100, timings);
  log.clear();
  auto waiting = std::async(std::launch::async, [&] { robot.switchMap("m1"); });
  ASSERT_TRUE(fake.waitForFrames(19204, 2));
  robot.requestStop();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.containing("[real robot switchMap][AMB-01|robot removed, stop waiting]").size(), 1u) << log.text();
  EXPECT_TRUE(log.containing("load map timeout").empty());
}

TEST_F(RealRobotMaps, UnreadableArchivesEndTheSyncWithALine) {
  FakeRobot fake;
  LogCapture log;  // outlives the record, whose thread logs until it ends
  auto robot = linkedRecord(fake, nullptr, "m1");
  {
    SCOPED_TRACE("no scene");
    log.clear();
    robot->updateScene(nullptr);
    const auto lines = log.containing("Error loading zip in memory!");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("Error loading zip in memory!", 0), 0u);
  }
  {
    SCOPED_TRACE("damaged entry");
    // An archive from elsewhere, whose first map's data were damaged after
    // packing: its digest needs its bytes, which cannot be read.
    ZipWriter writer;
    std::string error;
    ASSERT_TRUE(writer.add(kFolder + "m1.smap", kMap1, error, ZipWriter::Method::Stored));
    ASSERT_TRUE(writer.add(kFolder + "m2.smap", kMap2, error, ZipWriter::Method::Stored));
    std::vector<char> bytes = writer.archive();
    const std::string all(bytes.begin(), bytes.end());
    bytes[all.find("MAPDATA-1")] = 'X';
    auto archive = std::make_shared<Scene::Archive>();
    archive->zip = qlm::scene::ZipReader::open(std::move(bytes), error);
    ASSERT_TRUE(archive->zip) << error;
    log.clear();
    robot->updateScene(archive);
    const auto lines = log.containing("Error opening internal file '" + kFolder + "m1.smap' in zip");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("Error opening internal file", 0), 0u);
  }
  EXPECT_EQ(fake.frames(19207).size(), 0u);
}

TEST_F(RealRobotMaps, EachRobotDecidesOnItsOwnRequestsWhileOthersRaiseTheNetworkError) {
  // Another thread raises error 53201 over and over, as the requests of an
  // unreachable robot do.
  std::atomic<bool> stop{false};
  std::thread unreachable([&] {
    while (!stop.load()) {
      errors().setError(real_robot::kRequestFailedError, "");
      std::this_thread::yield();
    }
  });
  struct StopStorm {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopStorm() {
      stop = true;
      thread.join();
    }
  } stopStorm{stop, unreachable};

  const ArchivePtr scene = sceneWith({{kFolder + "m1.smap", kMap1}, {kFolder + "m2.smap", kMap2}});
  const auto maps = nlohmann::json::array({reportedMap("m1.smap", "old"), reportedMap("m2.smap", "old")});
  {
    SCOPED_TRACE("healthy robot");
    FakeRobot fake;
    fake.answer(19204, 1022, Answer::json(R"({"loadmap_status":1})"));
    fake.answer(19204, 1021, Answer::json(R"({"reloc_status":3})"));
    auto robot = linkedRecord(fake, maps, "m1");
    robot->updateScene(scene);
    EXPECT_EQ(bodies(fake, 19207), (std::vector<std::string>{kMap1, kMap2}));
    EXPECT_EQ(types(fake, 19205), (std::vector<int>{2022, 2003}));
    EXPECT_EQ(types(fake, 19204), (std::vector<int>{1022, 1021}));
  }
  {
    SCOPED_TRACE("robot whose upload fails");
    FakeRobot fake;
    fake.answer(19207, 4010, Answer::close());
    LogCapture log;  // outlives the record, whose thread logs until it ends
    auto robot = linkedRecord(fake, maps, "m1");
    log.clear();
    robot->updateScene(scene);
    EXPECT_EQ(bodies(fake, 19207), std::vector<std::string>{kMap1});
    EXPECT_EQ(fake.frames(19205).size(), 0u);
    EXPECT_TRUE(log.containing("changed, switch map!").empty()) << log.text();
  }
}
