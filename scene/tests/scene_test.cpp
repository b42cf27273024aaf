// The scene store with the demo site: loading, reading robots' maps and
// models back, the scene MD5, the change signal, refused archives and the
// stored archive.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "scene/scene.h"
#include "scene/testing/demo_scene.h"
#include "scene/zip_reader.h"
#include "scene/zip_writer.h"
#include "utils/code.h"
#include "utils/filesystem.h"

namespace qlm {
namespace scene {
namespace {

using qlm::protocol::vyr::Message_Scene;
using qlm::protocol::vyr::Message_Scene_Changes;
using Entries = std::map<std::string, std::string>;

// Reads the demo site's archive without putting it in the store. A failed read marks the test as
// failed but still returns what was filled in.
std::vector<char> demoArchive() {
  std::vector<char> archive;
  std::string error;
  EXPECT_TRUE(testing::readDemoScene(archive, error, QLM_TEST_BIN_DIR)) << error;
  return archive;
}

Entries unpack(const std::vector<char>& archive) {
  std::string error;
  auto zip = ZipReader::open(archive, error);
  EXPECT_TRUE(zip) << error;
  Entries entries;
  // The index operator creates the string that read() then fills. The map sorts by name, so the
  // archive's own entry order is lost here.
  for (const auto& e : zip->entries()) EXPECT_TRUE(zip->read(e.name, entries[e.name], error)) << error;
  return entries;
}

// Writes vyr.scene first and the other entries in name order. The writer stamps a fixed date, so
// equal entries give equal bytes, which lets tests compare whole archives. Without a vyr.scene,
// at() throws.
std::vector<char> pack(const Entries& entries) {
  ZipWriter writer;
  std::string error;
  EXPECT_TRUE(writer.add("vyr.scene", entries.at("vyr.scene"), error)) << error;
  for (const auto& e : entries) {
    if (e.first != "vyr.scene") {
      EXPECT_TRUE(writer.add(e.first, e.second, error)) << error;
    }
  }
  return writer.archive();
}

// Prints camel case names, unlike a scene file with underscores. The protobuf parser reads both,
// so the text can go back into an archive.
std::string sceneJson(const Message_Scene& scene) {
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(scene, &json).ok());
  return json;
}

// Records every change signal it receives.
struct Recorder {
  // No lock guards these lists. That holds because the signal runs its slots on the thread that
  // calls set(), which is the test's own thread wherever a Recorder is used.
  std::vector<Message_Scene_Changes> changes;
  std::vector<std::thread::id> threads;
  // Disconnects when the Recorder goes, which is needed because the slot captures `this` and the
  // store outlives the test. Being declared last, it is destroyed first, while the lists still
  // exist.
  boost::signals2::scoped_connection connection;
  Recorder() {
    connection = Scene::Instance()->connectChangedSignal([this](Message_Scene_Changes c) {
      changes.push_back(c);
      threads.push_back(std::this_thread::get_id());
    });
  }
};

// Runs first (tests run in declaration order): plug-ins may read the store
// before any scene loaded, for example after the host's load failed.
TEST(SceneTest, EmptyStoreAnswersWithoutScene) {
  Scene* store = Scene::Instance();
  // Starts with a byte in it to show that a failed get() empties the caller's buffer instead of
  // leaving old content.
  std::vector<char> archive{'x'};
  std::string error;
  EXPECT_FALSE(store->get(archive, error));
  EXPECT_TRUE(archive.empty());
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(store->getSceneMessage().areas_size(), 0);
  // A map that is not found comes back as an empty message, not as an error. The tests therefore
  // use has_header() to tell whether a map was found.
  EXPECT_FALSE(store->getRobotMap("AMR-01", "floor1.smap").has_header());
  EXPECT_EQ(store->md5(), qlm::utils::code::md5(""));
  EXPECT_EQ(store->archive(), nullptr);
}

TEST(SceneTest, DemoSiteLoadsWithEveryRobotsMapAndModel) {
  std::string error;
  ASSERT_TRUE(testing::loadDemoScene(error)) << error;
  Scene* store = Scene::Instance();
  Message_Scene scene = store->getSceneMessage();

  ASSERT_EQ(scene.robot_group_size(), 1);
  EXPECT_EQ(scene.robot_group(0).name(), testing::kDemoGroup);
  std::vector<std::string> ids;
  for (const auto& robot : scene.robot_group(0).robot()) ids.push_back(robot.id());
  // Compares the order too, so the robots must stand in the scene as demoRobotIds() lists them.
  EXPECT_EQ(ids, testing::demoRobotIds());
  ASSERT_EQ(scene.areas_size(), 2);
  EXPECT_EQ(scene.areas(0).name(), testing::kDemoFloor1);
  EXPECT_EQ(scene.areas(1).name(), testing::kDemoFloor2);
  EXPECT_EQ(scene.lifts_size(), 1);
  EXPECT_EQ(scene.doors_size(), 1);
  EXPECT_EQ(scene.block_group_size(), 1);

  std::vector<char> archive;
  ASSERT_TRUE(store->get(archive, error)) << error;
  Entries entries = unpack(archive);
  // Sets, because the robots' copies of a map repeat the same points and curves. Only distinct
  // names count towards the totals below.
  std::set<std::string> points, curveKinds;
  int bins = 0;
  for (const auto& area : scene.areas()) {
    EXPECT_EQ(area.maps_size(), 6) << area.name();
    EXPECT_GT(area.logical_map().advanced_points_size(), 10);
    for (const auto& entry : area.maps()) {
      auto map = store->getRobotMap(entry.robot_id(), entry.map_name());
      ASSERT_TRUE(map.has_header()) << entry.robot_id() << " " << entry.map_name();
      EXPECT_GT(map.normal_line_list_size(), 0);
      // Rebuilds the entry's path from the scene, for example robots/AMR-05/maps/floor2.smap. A
      // map the scene lists but the archive lacks makes at() throw.
      std::string file = entries.at("robots/" + entry.robot_id() + "/maps/" + entry.map_name());
      // The MD5 in the scene is taken over the file's raw bytes, so even a change of white space
      // gives another value.
      EXPECT_EQ(entry.md5(), qlm::utils::code::md5(file));
      for (const auto& p : map.advanced_point_list()) points.insert(p.instance_name());
      for (const auto& c : map.advanced_curve_list()) curveKinds.insert(c.class_name());
    }
    // Bins come from the logical map, outside the loop over robots' maps, so each area's bins are
    // counted once.
    for (const auto& list : area.logical_map().bin_locations_list()) bins += list.bin_location_list_size();
  }
  EXPECT_GE(points.size(), 35u);
  EXPECT_EQ(curveKinds, (std::set<std::string>{"ArcPath", "BezierPath", "StraightPath"}));
  EXPECT_GE(bins, 10);
  // The ".smap" ending may be left out.
  EXPECT_TRUE(store->getRobotMap("AMR-05", "floor2").has_header());
  EXPECT_FALSE(store->getRobotMap("AMR-05", "floor3.smap").has_header());
  EXPECT_FALSE(store->getRobotMap("nobody", "floor1.smap").has_header());

  for (const std::string& id : testing::demoRobotIds()) {
    // The last argument turns exceptions off. Bad JSON gives a discarded value, which is_object()
    // rejects, so the failure names the robot.
    auto model = nlohmann::json::parse(entries.at("robots/" + id + "/models/robot.model"), nullptr, false);
    ASSERT_TRUE(model.is_object()) << id;
    EXPECT_FALSE(model["deviceTypes"].empty()) << id;
  }
}

TEST(SceneTest, Md5IsTheSceneEntrysAndChangesSignalSynchronously) {
  std::string error;
  // The store is one object shared by all tests in the process, so the starting scene is loaded
  // here and not taken from the test before.
  ASSERT_TRUE(testing::loadDemoScene(error)) << error;
  Scene* store = Scene::Instance();
  Entries entries = unpack(demoArchive());
  // The scene's MD5 is that of the vyr.scene text alone, not of the whole archive.
  const std::string demoMd5 = qlm::utils::code::md5(entries.at("vyr.scene"));
  EXPECT_EQ(store->md5(), demoMd5);

  // A new scene: AMR-06 leaves, AMR-01 gets another floor-1 map, AMR-07 joins.
  Message_Scene scene = store->getSceneMessage();
  // The robot at index 5 is copied to the end as index 6, renamed to AMR-07, and then the original
  // is deleted. The list goes from six to seven and back to six.
  auto* robots = scene.mutable_robot_group(0)->mutable_robot();
  *robots->Add() = robots->Get(5);
  robots->Mutable(6)->set_id("AMR-07");
  robots->DeleteSubrange(5, 1);
  // The areas refer to robots by id, so their map lists must follow the rename. Otherwise they
  // would still name AMR-06, whose files are moved below.
  for (auto& area : *scene.mutable_areas()) {
    for (auto& map : *area.mutable_maps()) {
      if (map.robot_id() == "AMR-06") map.set_robot_id("AMR-07");
    }
  }
  entries["vyr.scene"] = sceneJson(scene);
  // Moves the three files of AMR-06 to AMR-07 unchanged. Each is copied before its old entry is
  // erased.
  for (const char* kind : {"models/robot.model", "maps/floor1.smap", "maps/floor2.smap"}) {
    entries[std::string("robots/AMR-07/") + kind] = entries.at(std::string("robots/AMR-06/") + kind);
    entries.erase(std::string("robots/AMR-06/") + kind);
  }
  // A trailing newline leaves the map valid but changes its bytes. Nothing about AMR-01 changes in
  // the scene text, so the store has to notice this from the file itself.
  entries["robots/AMR-01/maps/floor1.smap"] += "\n";

  Recorder first, second;
  auto throwing = store->connectChangedSignal([](Message_Scene_Changes) { throw std::runtime_error("slot fault"); });
  ASSERT_TRUE(store->set(pack(entries), error)) << error;
  // A plain connection does not end with its scope. Left connected, this slot would throw at each
  // later set() in the process.
  throwing.disconnect();

  const std::string newMd5 = qlm::utils::code::md5(entries.at("vyr.scene"));
  EXPECT_EQ(store->md5(), newMd5);
  ASSERT_EQ(first.changes.size(), 1u);
  ASSERT_EQ(second.changes.size(), 1u);  // the throwing slot did not stop it
  // The slot ran on the calling thread, so the signal was delivered before set() returned.
  EXPECT_EQ(first.threads[0], std::this_thread::get_id());
  const Message_Scene_Changes& c = first.changes[0];
  EXPECT_EQ(c.md5(), newMd5);
  EXPECT_EQ(c.last_md5(), demoMd5);
  // The repeated fields are copied into vectors so that one comparison checks both number and
  // content.
  EXPECT_EQ(std::vector<std::string>(c.added_robots().begin(), c.added_robots().end()),
            std::vector<std::string>{"AMR-07"});
  EXPECT_EQ(std::vector<std::string>(c.removed_robots().begin(), c.removed_robots().end()),
            std::vector<std::string>{"AMR-06"});
  EXPECT_EQ(std::vector<std::string>(c.changed_robots().begin(), c.changed_robots().end()),
            std::vector<std::string>{"AMR-01"});
  EXPECT_TRUE(store->getRobotMap("AMR-07", "floor2.smap").has_header());
  EXPECT_FALSE(store->getRobotMap("AMR-06", "floor2.smap").has_header());

  // Setting the same archive again is a change too: readers resynchronise.
  ASSERT_TRUE(store->set(pack(entries), error)) << error;
  ASSERT_EQ(first.changes.size(), 2u);
  EXPECT_EQ(first.changes[1].md5(), first.changes[1].last_md5());
  // With identical files no robot counts as changed, although the signal is still sent.
  EXPECT_EQ(first.changes[1].changed_robots_size(), 0);
}

TEST(SceneTest, RefusedArchiveKeepsTheSceneAndSignalsNothing) {
  std::string error;
  ASSERT_TRUE(testing::loadDemoScene(error)) << error;
  Scene* store = Scene::Instance();
  // Kept as the reference for the loop below, where each refusal must leave this value in place.
  const std::string md5 = store->md5();
  std::vector<char> good = demoArchive();
  Entries entries = unpack(good);

  std::vector<char> protectedScene = good;  // flag bit 0 of the first entry, vyr.scene
  size_t central = 0;
  // Finds the first central directory record by its signature, the bytes P, K, 1, 2.
  while (!(protectedScene[central] == 'P' && protectedScene[central + 1] == 'K' && protectedScene[central + 2] == 1 &&
           protectedScene[central + 3] == 2)) {
    ++central;
  }
  // The flags stand at byte 8 of a directory record and at byte 6 of a local header. The first
  // local header starts the archive, so index 6 reaches it directly. Both copies are set so that
  // they agree.
  protectedScene[central + 8] |= 1;
  protectedScene[6] |= 1;

  // Entries whose local headers and directory records claim `claim` bytes.
  auto claiming = [&](int entries, uint32_t claim) {
    ZipWriter writer;
    writer.add("vyr.scene", "{}", error);
    for (int i = 1; i < entries; ++i) writer.add("part" + std::to_string(i), "small", error);
    std::vector<char> archive = writer.archive();
    for (size_t at = 0; at + 4 <= archive.size(); ++at) {
      bool local = archive[at] == 'P' && archive[at + 1] == 'K' && archive[at + 2] == 3 && archive[at + 3] == 4;
      bool centralRecord = archive[at] == 'P' && archive[at + 1] == 'K' && archive[at + 2] == 1 && archive[at + 3] == 2;
      // The unpacked size stands at byte 22 of a local header and at byte 24 of a directory
      // record. A match gives at least 22, so 0 can mean no match.
      size_t field = local ? at + 22 : centralRecord ? at + 24 : 0;
      if (field) std::memcpy(&archive[field], &claim, 4);  // little-endian machine
    }
    return archive;
  };

  Entries noScene = entries;
  noScene.erase("vyr.scene");
  // Built with a writer of its own, because pack() needs a vyr.scene entry.
  ZipWriter noSceneWriter;
  for (const auto& e : noScene) noSceneWriter.add(e.first, e.second, error);
  Entries badJson = entries;
  badJson["vyr.scene"] = "{\"areas\": [ {\"name\": 5 ";
  // Valid JSON this time, but `areas` is a text where the scene wants a list. It must be refused
  // like the broken text above.
  Entries wrongType = entries;
  wrongType["vyr.scene"] = "{\"areas\": \"Floor1\"}";

  struct Case {
    const char* what;
    std::vector<char> archive;
    const char* reason;
  };
  // The two size cases meet different limits. One entry claims 2^30 = 1,073,741,824 bytes, while
  // 70 entries of 62,000,000 claim 4,340,000,000 together and must be refused for their sum.
  std::vector<Case> cases{
      {"not a zip", std::vector<char>{'n', 'o', 't', ' ', 'z', 'i', 'p'}, "not a zip archive"},
      {"cut short", std::vector<char>(good.begin(), good.begin() + good.size() / 2), "cannot be opened"},
      {"password-protected vyr.scene", protectedScene, "password-protected"},
      {"vyr.scene claims a gigabyte", claiming(1, 1u << 30), "allowed for one entry"},
      {"claims 4.3 GB in all", claiming(70, 62000000u), "unpacked bytes in all"},
      {"no vyr.scene", noSceneWriter.archive(), "holds no vyr.scene"},
      {"vyr.scene not JSON", pack(badJson), "vyr.scene is not a valid scene"},
      {"vyr.scene not a scene", pack(wrongType), "vyr.scene is not a valid scene"},
  };
  Recorder recorder;
  for (const Case& c : cases) {
    // Cleared so that a reason left by the case before cannot satisfy the search below.
    error.clear();
    // Storing is asked for as well, so the refusal has to hold for a set() that would also write
    // to disk.
    EXPECT_FALSE(store->set(c.archive, error, true)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(store->md5(), md5) << c.what;
  }
  EXPECT_TRUE(recorder.changes.empty());
  EXPECT_EQ(store->getSceneMessage().areas_size(), 2);
}

TEST(SceneTest, StoredArchiveIsWrittenToTheUserDataDirectory) {
  namespace fs = std::filesystem;
  auto* userData = qlm::utils::filesystem::FileSystem::instance();
  // The data directory is a setting shared by the whole process. It is remembered here and put
  // back at the end so that later tests do not write into the removed folder.
  const std::string previousDir = userData->qlmUserDataDir();
  // The process id keeps test runs at the same time apart. Leftovers of an earlier process with
  // the same id are removed next.
  fs::path dir = fs::temp_directory_path() / ("scene_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  userData->setUserDataDir(dir.string());
  const fs::path stored = dir / Scene::kStoredArchive;

  std::vector<char> demo = demoArchive();
  std::string error;
  Scene* store = Scene::Instance();
  // The last argument decides about the disk: with false the scene is taken but no file appears,
  // with true the same call writes it.
  ASSERT_TRUE(store->set(demo, error, false)) << error;
  EXPECT_FALSE(fs::exists(stored));
  ASSERT_TRUE(store->set(demo, error, true)) << error;
  std::ifstream in(stored, std::ios::binary);
  // The extra parentheses make this a variable. Without them the line would declare a function.
  std::vector<char> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(onDisk, demo);
  // An archive handed over (as uploads are) is stored and served the same.
  fs::remove(stored);
  // A copy is moved in, because `demo` is still needed to compare both the file and the served
  // archive.
  std::vector<char> handedOver = demo;
  ASSERT_TRUE(store->set(std::move(handedOver), error, true)) << error;
  std::ifstream again(stored, std::ios::binary);
  EXPECT_EQ(std::vector<char>((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), demo);
  std::vector<char> served;
  ASSERT_TRUE(store->get(served, error)) << error;
  EXPECT_EQ(served, demo);

  // A scene that cannot be stored is not taken either.
  Entries entries = unpack(demo);
  entries["vyr.scene"] = "{\"name\": \"other\"}";
  // Puts a plain file where the folder has to be, so the store can neither create the folder nor
  // write into it. The temporary stream closes at the end of its statement, before set() runs.
  fs::remove_all(dir / "resources");
  std::ofstream(dir / "resources") << "a file where the folder should be";
  EXPECT_FALSE(store->set(pack(entries), error, true));
  EXPECT_FALSE(error.empty());
  // The refused scene was named "other", so the old name shows that the running scene did not
  // change when storing failed.
  EXPECT_EQ(store->getSceneMessage().name(), "Demo warehouse");

  userData->setUserDataDir(previousDir);
  fs::remove_all(dir);
}

// Two uploads of different scenes at once, round after round, while
// readers keep the store busy: after each round the stored archive is the
// one the store runs.
TEST(SceneTest, ConcurrentUploadsLeaveTheRunningSceneStored) {
  namespace fs = std::filesystem;
  auto* userData = qlm::utils::filesystem::FileSystem::instance();
  const std::string previousDir = userData->qlmUserDataDir();
  const fs::path dir = fs::temp_directory_path() / ("scene_uploads_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  userData->setUserDataDir(dir.string());
  const fs::path stored = dir / Scene::kStoredArchive;
  // Two minimal scenes that differ only in their name, which makes their archives differ and keeps
  // each round short.
  const std::vector<std::vector<char>> uploads{pack({{"vyr.scene", "{\"name\": \"first\"}"}}),
                                               pack({{"vyr.scene", "{\"name\": \"second\"}"}})};

  Scene* store = Scene::Instance();
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) store->md5();
    });
  }
  // A plain int is enough, since only the main thread changes it, after the uploaders of the round
  // have joined.
  int mismatches = 0;
  for (int round = 0; round < 100; ++round) {
    // A starting gate: each uploader counts itself and waits until both have arrived, so the two
    // set() calls overlap as far as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> uploaders;
    for (const auto& upload : uploads) {
      uploaders.emplace_back([&] {
        ++ready;
        while (ready < static_cast<int>(uploads.size())) std::this_thread::yield();
        std::string error;
        EXPECT_TRUE(store->set(upload, error, true)) << error;
      });
    }
    // The uploaders use `ready` by reference, so they must end before the round does. After the
    // join no upload is running and the file can be compared.
    for (auto& t : uploaders) t.join();
    std::vector<char> running;
    std::string error;
    ASSERT_TRUE(store->get(running, error)) << error;
    std::ifstream in(stored, std::ios::binary);
    const std::vector<char> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Either upload may win the round. What counts is that the file and the running scene come
    // from the same one.
    if (onDisk != running) ++mismatches;
  }
  // The readers loop until this is set, so it has to come before their join.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches, 0);

  std::string error;
  // Puts the demo scene back without storing it, as the rounds left one of the two minimal scenes
  // running.
  EXPECT_TRUE(store->set(demoArchive(), error)) << error;
  userData->setUserDataDir(previousDir);
  fs::remove_all(dir);
}

TEST(SceneTest, ReadersSeeWholeScenesWhileTheSceneIsReplaced) {
  Entries entries = unpack(demoArchive());
  // Packed before the entry is replaced below, so this archive keeps the original scene text.
  std::vector<char> first = pack(entries);
  const std::string firstScene = entries.at("vyr.scene");
  // Loads the first archive to get its scene as a message, then renames it. This also puts a known
  // scene in the store before the readers start, so their first look already finds one of the two
  // names.
  entries["vyr.scene"] = sceneJson([&] {
    std::string error;
    EXPECT_TRUE(Scene::Instance()->set(first, error)) << error;
    Message_Scene scene = Scene::Instance()->getSceneMessage();
    scene.set_name("second");
    return scene;
  }());
  std::vector<char> second = pack(entries);
  const std::string secondScene = entries.at("vyr.scene");
  const std::set<std::string> names{"Demo warehouse", "second"};

  std::atomic<bool> done{false};
  // The readers only count faults, and the main thread checks the sum once they have joined.
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        Message_Scene scene = Scene::Instance()->getSceneMessage();
        // A message mixed from two scenes, or an empty one during the exchange, would fail on the
        // name or on the two areas.
        if (!names.count(scene.name()) || scene.areas_size() != 2) ++faults;
        if (!Scene::Instance()->getRobotMap("AMR-04", "floor2.smap").has_header()) ++faults;
        std::vector<char> archive;
        std::string error;
        // The bytes must equal one of the two archives completely, so a mixture of both counts as
        // a fault.
        if (!Scene::Instance()->get(archive, error) || (archive != first && archive != second)) ++faults;
        // The shared reader, its entry MD5s and its scene belong to one scene.
        auto loaded = Scene::Instance()->archive();
        std::string text;
        if (!loaded || !loaded->zip->read("vyr.scene", text, error) || !loaded->entryMd5.count("vyr.scene") ||
            loaded->entryMd5.find("vyr.scene")->second != qlm::utils::code::md5(text) ||
            text != (loaded->scene.name() == "second" ? secondScene : firstScene)) {
          ++faults;
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // Even rounds set the second archive and odd ones the first. The last round is 19, so the
    // store ends with the demo content.
    std::string error;
    EXPECT_TRUE(Scene::Instance()->set(i % 2 ? first : second, error)) << error;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults, 0);
}

TEST(SceneTest, MapArchivedAsZipIsReadFromItsInnerMap) {
  std::string error;
  Entries entries = unpack(demoArchive());
  ZipWriter inner;
  // The inner name differs from the outer floor1.smap, so the map can only be found by looking
  // into the inner archive, not by repeating the requested name.
  ASSERT_TRUE(inner.add("0.smap", entries.at("robots/AMR-02/maps/floor1.smap"), error));
  std::vector<char> innerBytes = inner.archive();
  entries["robots/AMR-02/maps/floor1.smap"] = std::string(innerBytes.begin(), innerBytes.end());
  // A broken map does not make set() refuse the archive. It shows only when that robot's map is
  // asked for.
  entries["robots/AMR-03/maps/floor1.smap"] = "{ not json";
  ASSERT_TRUE(Scene::Instance()->set(pack(entries), error)) << error;

  auto map = Scene::Instance()->getRobotMap("AMR-02", "floor1.smap");
  ASSERT_TRUE(map.has_header());
  EXPECT_EQ(map.header().map_name(), "floor1");
  EXPECT_FALSE(Scene::Instance()->getRobotMap("AMR-03", "floor1.smap").has_header());
}

// Every robot carries its own copy of the site's maps, so a large fleet's
// archive unpacks to gigabytes while it stays small packed: 1,000 robots
// with 2 MB maps is about 2 GB. Here twelve map copies of 48 MB (the demo
// maps padded with blanks) unpack to 576 MB, more than half a gigabyte.
TEST(SceneTest, FleetWhoseMapCopiesUnpackToMoreThanHalfAGigabyteLoads) {
  std::string error;
  Entries entries = unpack(demoArchive());
  // 48 * 2^20 = 50,331,648 bytes for each map. Twelve of them make 603,979,776, above the
  // 536,870,912 of half a gigabyte.
  const size_t padding = 48u << 20;
  std::map<std::string, std::string> padded, md5OfContent;  // robots' copies are alike
  for (auto& e : entries) {
    if (e.first.find("/maps/") == std::string::npos) continue;
    // Fills each map up to the same size. The min() keeps the unsigned subtraction from wrapping
    // if a map were already larger. Blanks after the JSON value do not change its meaning.
    e.second.append(padding - std::min(padding, e.second.size()), ' ');
    // The content itself is the key, so equal copies are hashed once and the test does not hash 48
    // MB for each robot.
    auto known = md5OfContent.find(e.second);
    if (known == md5OfContent.end()) known = md5OfContent.emplace(e.second, qlm::utils::code::md5(e.second)).first;
    padded[e.first] = known->second;
  }
  // Releases the large key texts before the archive is built. The unpacked entries follow as soon
  // as they are packed.
  md5OfContent.clear();
  ASSERT_EQ(padded.size(), 12u);
  const std::vector<char> archive = pack(entries);
  entries.clear();
  // Long runs of blanks compress to very little. The limit of 16,777,216 bytes is less than a
  // single unpacked map.
  ASSERT_LT(archive.size(), 16u << 20);

  Scene* store = Scene::Instance();
  ASSERT_TRUE(store->set(archive, error)) << error;
  auto loaded = store->archive();
  ASSERT_NE(loaded, nullptr);
  for (const auto& p : padded) EXPECT_EQ(loaded->entryMd5.at(p.first), p.second) << p.first;
  auto map = store->getRobotMap("AMR-06", "floor2.smap");
  ASSERT_TRUE(map.has_header());
  EXPECT_EQ(map.header().map_name(), "floor2");

  // Replaces the large scene so that the tests after this one do not carry its memory.
  ASSERT_TRUE(store->set(demoArchive(), error)) << error;
}

// Alike copies are unpacked once and share their MD5; a copy that differs
// gets its own; a damaged copy that claims the checksum and sizes of a good
// one still refuses the archive.
TEST(SceneTest, AlikeCopiesAreReadOnceAndADamagedCopyIsStillRefused) {
  std::string error;
  Entries entries = unpack(demoArchive());
  std::string map;
  for (const auto& e : entries) {
    // Each match overwrites the one before, so the last map in name order is kept. Any of them
    // would do.
    if (e.first.find("/maps/") != std::string::npos) map = e.second;
  }
  ASSERT_GT(map.size(), 1000u);
  std::string other = map;
  // Flips one bit in the middle, which keeps the size but changes the content, so this copy must
  // not be taken for the other two.
  other[other.size() / 2] ^= 1;
  // No robot in the scene has these ids. The entries still get an MD5, since the store covers what
  // the archive holds and not only what the scene names.
  const std::vector<std::pair<std::string, std::string>> copies{
      {"robots/Z1/maps/copy.smap", map}, {"robots/Z2/maps/copy.smap", map}, {"robots/Z3/maps/copy.smap", other}};
  for (const auto& c : copies) entries[c.first] = c.second;
  // Shared with the reader opened below, so that the data pointer it hands out lies within these
  // same bytes.
  auto archive = std::make_shared<std::vector<char>>(pack(entries));

  Scene* store = Scene::Instance();
  ASSERT_TRUE(store->set(*archive, error)) << error;
  auto loaded = store->archive();
  for (const auto& c : copies) EXPECT_EQ(loaded->entryMd5.at(c.first), qlm::utils::code::md5(c.second)) << c.first;
  const std::string md5 = store->md5();

  // Z2's packed data damaged in the middle; the directory still claims Z1's
  // checksum and sizes for it.
  auto zip = ZipReader::open(archive, error);
  ASSERT_TRUE(zip) << error;
  const ZipEntry* entry = nullptr;
  const char* data = nullptr;
  uint16_t method = 0;
  ASSERT_TRUE(zip->packedData("robots/Z2/maps/copy.smap", entry, data, method, error)) << error;
  std::vector<char> damaged = *archive;
  // The pointer difference turns the reader's address into an index that is also valid in the
  // copy. Half the packed size further on lies the entry's data, clear of its header. XOR with a
  // value other than zero is certain to change the byte.
  damaged[static_cast<size_t>(data - archive->data()) + entry->compressedSize / 2] ^= 0x5a;
  EXPECT_FALSE(store->set(damaged, error));
  // The error must name the damaged copy. If the store relied on the matching checksum and sizes
  // alone, it would reuse Z1's result and accept the archive.
  EXPECT_NE(error.find("robots/Z2/maps/copy.smap"), std::string::npos) << error;
  EXPECT_EQ(store->md5(), md5);

  ASSERT_TRUE(store->set(demoArchive(), error)) << error;
}

}  // namespace
}  // namespace scene
}  // namespace qlm
