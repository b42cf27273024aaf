// The order interface's site digests, robot groups, bin locations, current
// areas and change records: computed from scene archives built in memory
// and from robot status fed into its subscription, pass by pass and with
// its loops running.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/order_adapter_fixture.h"
#include "utils/code.h"

namespace {

using nlohmann::json;
using order_test::robot;
using order_test::robots;
using order_test::waitUntil;
using qlm::utils::code::md5;
using Strings = std::unordered_map<std::string, std::string>;

// A JSON text, as robots report their "model_md5".
std::string quoted(const std::string& text) { return json(text).dump(); }

// Appends without looking for an entry that is already there, so calling it twice with the same
// robot and map gives the area a real duplicate, which area B relies on.
void addMap(qlm::protocol::vyr::Message_Area* area, const std::string& robotId, const std::string& map) {
  auto* entry = area->add_maps();
  entry->set_robot_id(robotId);
  entry->set_map_name(map);
}

// Opens a new bin list for each bin, so an area with two bins has two lists of one location each.
// Code reading the bins has to walk both levels to find B-2.
void addBin(qlm::protocol::vyr::Message_Area* area, const std::string& bin, const std::string& point) {
  auto* list = area->mutable_logical_map()->add_bin_locations_list();
  auto* location = list->add_bin_location_list();
  location->set_instance_name(bin);
  location->set_point_name(point);
}

// Robots R1 to R3 in group G1, R2 again in group G2; R4 only in an area's
// maps. R3 has no model file. Area A holds R1's m1, B holds R1's other and
// m1 (twice), C holds R1's m1.v2. Bin B-1 is in A and again in B.
order_test::SceneArchive testSite(const std::string& r1Model = "model-1") {
  order_test::SceneArchive site;
  site.scene.set_name("test site");
  auto* g1 = site.scene.add_robot_group();
  g1->set_name("G1");
  // The order matters: ConcurrentSceneChangesAndPassesLeaveWholeTables renames the robot at index
  // 2 of this group, which has to be R3, the one without a model file.
  for (const char* id : {"R1", "R2", "R3"}) g1->add_robot()->set_id(id);
  auto* g2 = site.scene.add_robot_group();
  g2->set_name("G2");
  g2->add_robot()->set_id("R2");

  auto* a = site.scene.add_areas();
  // Area A has to stay the first area and R1's m1 its first map, since the loop test edits exactly
  // that entry by index to take m1 out of A.
  a->set_name("A");
  addMap(a, "R1", "m1.smap");
  addMap(a, "R2", "x.smap");
  addMap(a, "R4", "m1.smap");
  addBin(a, "B-1", "P1");
  addBin(a, "B-2", "P3");
  auto* b = site.scene.add_areas();
  b->set_name("B");
  addMap(b, "R1", "other.smap");
  addMap(b, "R1", "m1.smap");
  addMap(b, "R1", "m1.smap");
  addBin(b, "B-1", "P2");
  auto* c = site.scene.add_areas();
  c->set_name("C");
  addMap(c, "R1", "m1.v2.smap");

  site.add("robots/R1/models/robot.model", r1Model);
  site.add("robots/R2/models/robot.model", "model-2");
  // A folder entry with no content. R1 is expected to have three map digests, so this entry must
  // not be counted as a map.
  site.add("robots/R1/maps/", "");
  site.add("robots/R1/maps/m1.smap", "map m1");
  site.add("robots/R1/maps/m1.v2.smap", "map m1 v2");
  site.add("robots/R1/maps/other.smap", "map other");
  site.add("robots/R2/maps/x.smap", "map x");
  return site;
}

class SiteDigestsTest : public order_test::OrderAdapterTest {
 protected:
  // The tests read the digest tables straight after this call without waiting, so they depend on
  // the scene change having refreshed them by the time set() returns. A failed ASSERT here leaves
  // only this helper; the calling test goes on.
  void setSite(const order_test::SceneArchive& site) {
    std::string error;
    ASSERT_TRUE(site.set(error)) << error;
  }
  // Publishes the complete list of reporting robots, not an addition to the last one: a robot
  // missing from the list loses its record in the next pass.
  void feed(const std::vector<qlm::protocol::vyr::Message_RobotStatus>& list) { feeder_.publish(robots(list)); }
  // Gives JSON null when the robot has no record at all. That differs from an empty object, which
  // is the record of a robot that reported nothing comparable, so the tests can tell the two
  // apart.
  json record(const std::string& id) const {
    const auto records = adapter_->changeRecords();
    auto it = records.find(id);
    return it == records.end() ? json() : it->second;
  }
  // Null means the robot has no entry, while an empty array means a pass looked at it and found no
  // area.
  json areas(const std::string& id) const {
    const auto all = adapter_->currentAreas();
    auto it = all.find(id);
    return it == all.end() ? json() : it->second;
  }
};

TEST_F(SiteDigestsTest, SceneChangeRefreshesEveryScenesTable) {
  const order_test::SceneArchive site = testSite();
  setSite(site);

  EXPECT_EQ(adapter_->sceneMd5(), md5(site.sceneText()));
  // A grouped robot without a model file still gets an entry, holding the digest of empty content.
  // That is why R3 is listed here and why a later report of md5("") from R3 counts as unchanged.
  EXPECT_EQ(adapter_->modelsMd5(), (Strings{{"R1", md5("model-1")}, {"R2", md5("model-2")}, {"R3", md5("")}}));
  const VyrOrderAdapter::MapDigests maps = adapter_->mapsMd5();
  // Three entries, one for each robot in a group. R4 appears in area A's maps but has none.
  EXPECT_EQ(maps.size(), 3u);
  // The keys are full archive paths, while robots report bare file names such as m1.smap, so a
  // comparison has to bring the two forms together.
  EXPECT_EQ(maps.at("R1"), (std::map<std::string, std::string>{{"robots/R1/maps/m1.smap", md5("map m1")},
                                                                {"robots/R1/maps/m1.v2.smap", md5("map m1 v2")},
                                                                {"robots/R1/maps/other.smap", md5("map other")}}));
  EXPECT_EQ(maps.at("R2"), (std::map<std::string, std::string>{{"robots/R2/maps/x.smap", md5("map x")}}));
  EXPECT_TRUE(maps.at("R3").empty());
  // The later group and the later bin location win; R4 is in no group.
  EXPECT_EQ(adapter_->currentGroups(), (Strings{{"R1", "G1"}, {"R2", "G2"}, {"R3", "G1"}}));
  EXPECT_EQ(adapter_->binLocations(), (Strings{{"B-1", "P2"}, {"B-2", "P3"}}));

  // Exactly one line each: a scene change that ran the callback twice would leave correct tables
  // and be noticed only here.
  EXPECT_EQ(log_.containing("scene changed: OrderAdapter callback").size(), 1u);
  EXPECT_EQ(log_.containing("[sceneChangeCallback][").size(), 1u);
  EXPECT_EQ(log_.containing("[updateSceneMD5][" + md5(site.sceneText()) + "]").size(), 1u);
  EXPECT_EQ(log_.containing("[R3][updateModelsMD5|" + md5("") + "]").size(), 1u);
  EXPECT_EQ(log_.containing("[R2][updateCurrentGroup|G2]").size(), 1u);
}

TEST_F(SiteDigestsTest, ChangeRecordsCompareEachRobotsReportWithTheScene) {
  setSite(testSite());
  const std::string m1 = md5("map m1");
  const std::string m1v2 = md5("map m1 v2");
  struct Case {
    const char* what;
    qlm::protocol::vyr::Message_RobotStatus status;
    json record;
    // Compared with the complete error log of the case, so both the order of the lines and the
    // absence of further ones count.
    std::vector<std::string> errors;
  };
  // A record gets a "model" member only if a text was reported, and it is true when the digest
  // differs. "maps" lists the names that differ from the scene or are absent from it. For example,
  // m1.smap reported with m1v2's digest and the unknown zz.smap are both listed, while m1.v2.smap
  // with its own digest is not. R9 is in no group, so even the digest of empty content counts as a
  // change.
  const std::vector<Case> cases = {
      {"model as in the scene", robot("R1", "", {{"model_md5", quoted(md5("model-1"))}}), {{"model", false}}, {}},
      {"another model", robot("R1", "", {{"model_md5", quoted(md5("old"))}}), {{"model", true}}, {}},
      {"no model file, empty content reported", robot("R3", "", {{"model_md5", quoted(md5(""))}}),
       {{"model", false}}, {}},
      {"no model file, a model reported", robot("R3", "", {{"model_md5", quoted(md5("model-1"))}}),
       {{"model", true}}, {}},
      {"robot outside every group", robot("R9", "", {{"model_md5", quoted(md5(""))}}), {{"model", true}}, {}},
      {"a bare word compares as text", robot("R1", "", {{"model_md5", "abc"}}), {{"model", true}}, {}},
      {"no parameters", robot("R1"), json::object(), {}},
      // The robot link writes "null" for a field the robot left out: no maps
      // (as the link takes it), nothing to compare, and no error line.
      {"maps and model_md5 left out by the robot", robot("R1", "", {{"maps", "null"}, {"model_md5", "null"}}),
       {{"maps", json::array()}}, {}},
      {"maps as in the scene", robot("R1", "", {{"maps", json::array({{{"name", "m1.smap"}, {"md5", m1}}}).dump()}}),
       {{"maps", json::array()}}, {}},
      {"a differing and an absent map",
       robot("R1", "",
             {{"maps", json::array({{{"name", "m1.smap"}, {"md5", m1v2}},
                                    {{"name", "m1.v2.smap"}, {"md5", m1v2}},
                                    {{"name", "zz.smap"}, {"md5", m1}}})
                           .dump()}}),
       {{"maps", json::array({"m1.smap", "zz.smap"})}}, {}},
      {"model_md5 not a text", robot("R1", "", {{"model_md5", "5"}}), json::object(), {"model_md5 is not string"}},
      {"maps not an array", robot("R1", "", {{"maps", "{\"name\":\"m1.smap\"}"}}), json::object(),
       {"maps is not json array"}},
      {"bad map elements are skipped",
       robot("R1", "",
             {{"maps", json::array({5, {{"name", 1}, {"md5", m1}}, {{"name", "m1.smap"}}, {{"name", "zz.smap"}, {"md5", m1}}})
                           .dump()}}),
       {{"maps", json::array({"zz.smap"})}},
       {"map is not json object", "[R1][map name or md5 is not string]", "[R1][map name or md5 is not string]"}},
  };
  for (const Case& c : cases) {
    // Without this, error lines from an earlier case would be counted against the current one.
    log_.clear();
    feed({c.status});
    adapter_->checkChanges();
    const auto records = adapter_->changeRecords();
    // One record also shows that the previous case's robot has gone, for example R3 when the next
    // case feeds R9.
    EXPECT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(record(c.status.uuid()), c.record) << c.what;
    EXPECT_EQ(log_.messages(boost::log::trivial::error), c.errors) << c.what;
  }
}

TEST_F(SiteDigestsTest, RobotThatStopsReportingLosesItsRecord) {
  setSite(testSite());
  // R1 reports no parameters and still gets a record, hence two records below.
  feed({robot("R1"), robot("R2", "", {{"model_md5", quoted(md5("model-2"))}})});
  adapter_->checkChanges();
  EXPECT_EQ(adapter_->changeRecords().size(), 2u);
  EXPECT_EQ(record("R2"), json({{"model", false}}));

  feed({robot("R2")});
  adapter_->checkChanges();
  const auto records = adapter_->changeRecords();
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(records.count("R1"), 0u);
}

TEST_F(SiteDigestsTest, CurrentAreasHoldAMapNamedLikeTheCurrentMap) {
  setSite(testSite());
  struct Case {
    std::string robot;
    std::string currentMap;
    json areas;
  };
  // A map file matches when its name without the last extension equals the current map. m1.v2.smap
  // is cut to m1.v2, so it answers "m1.v2" but not "m1"; and "m1.smap" as the current map matches
  // nothing, because the file of that name is cut to m1.
  const std::vector<Case> cases = {
      {"R1", "m1", json::array({"A", "B"})},       // B lists m1.smap twice: once in the answer
      {"R1", "m1.v2", json::array({"C"})},       // only the last "." ends the name
      {"R1", "other", json::array({"B"})},
      {"R1", "m1.smap", json::array()},
      {"R2", "m1", json::array()},    // another robot's m1 does not count
      {"R9", "m1", json::array()},
  };
  for (const Case& c : cases) {
    feed({robot(c.robot, c.currentMap)});
    adapter_->updateCurrentAreaPass();
    EXPECT_EQ(areas(c.robot), c.areas) << c.robot << " on " << c.currentMap;
    // A robot unknown to the scene, such as R9, also gets an entry with an empty array, and the
    // robot fed in the case before no longer has one.
    EXPECT_EQ(adapter_->currentAreas().size(), 1u);
  }
  EXPECT_FALSE(log_.containing("[UpdateCurrentArea][").empty());
}

TEST_F(SiteDigestsTest, LoopsFollowTheSceneAndGoOnAfterBadReports) {
  setSite(testSite());
  adapter_->run();
  feed({robot("R1", "m1", {{"model_md5", quoted(md5("model-1"))}})});
  // Asserted rather than expected: the changes checked further down mean something only if the
  // loops have reached this first state.
  ASSERT_TRUE(waitUntil([&] { return record("R1") == json({{"model", false}}); }));
  ASSERT_TRUE(waitUntil([&] { return areas("R1") == json::array({"A", "B"}); }));

  // A new scene: R1 has another model and m1 is only in area B.
  order_test::SceneArchive next = testSite("model-1 edited");
  // Renames R1's m1 in area A. R1 is not fed again before the checks below, so the new record and
  // areas can come only from the scene change.
  next.scene.mutable_areas(0)->mutable_maps(0)->set_map_name("m2.smap");
  setSite(next);
  // Read at once, because the digest tables are refreshed with the scene; the record and the areas
  // below come from the loops and need waiting.
  EXPECT_EQ(adapter_->modelsMd5().at("R1"), md5("model-1 edited"));
  EXPECT_TRUE(waitUntil([&] { return record("R1") == json({{"model", true}}); }));
  EXPECT_TRUE(waitUntil([&] { return areas("R1") == json::array({"B"}); }));

  // Reports of the wrong type are logged and skipped; the loop goes on.
  feed({robot("R1", "m1", {{"model_md5", "5"}, {"maps", "[1]"}})});
  // The number 5 yields no "model" member at all, and the array [1] yields an empty "maps" because
  // its one element is skipped.
  EXPECT_TRUE(waitUntil([&] { return record("R1") == json({{"maps", json::array()}}); }));
  EXPECT_FALSE(log_.containing("model_md5 is not string").empty());
  EXPECT_FALSE(log_.containing("map is not json object").empty());
  // A good report after the bad one shows that the loop is still running, not just that the error
  // was logged.
  feed({robot("R1", "m1", {{"model_md5", quoted(md5("model-1 edited"))}})});
  EXPECT_TRUE(waitUntil([&] { return record("R1") == json({{"model", false}}); }));
}

TEST_F(SiteDigestsTest, ConcurrentSceneChangesAndPassesLeaveWholeTables) {
  // Two sites with different robots; whatever runs at the same time, every
  // table read is one site's whole table.
  const order_test::SceneArchive first = testSite();
  order_test::SceneArchive second = testSite("model-1 edited");
  // R5 takes the place of R3, so the two sites differ in their keys as well as in R1's digest. A
  // table holding both R3 and R5, or R5 beside the old R1 digest, equals neither expected table.
  second.scene.mutable_robot_group(0)->mutable_robot(2)->set_id("R5");
  const std::vector<char> firstBytes = first.bytes();
  const std::vector<char> secondBytes = second.bytes();
  const Strings firstModels{{"R1", md5("model-1")}, {"R2", md5("model-2")}, {"R3", md5("")}};
  const Strings secondModels{{"R1", md5("model-1 edited")}, {"R2", md5("model-2")}, {"R5", md5("")}};
  setSite(first);
  adapter_->run();
  feed({robot("R1", "m1", {{"model_md5", quoted(md5("model-1"))}})});

  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  // Repeats the updates that a scene change also triggers, so that both may write the same tables
  // at the same time.
  std::thread updater([&] {
    while (!done) {
      adapter_->updateModelsMD5();
      adapter_->updateMapsMD5();
      adapter_->updateCurrentGroup();
    }
  });
  std::thread reader([&] {
    while (!done) {
      const Strings models = adapter_->modelsMd5();
      if (models != firstModels && models != secondModels) ++mixed;
      // No record yet is acceptable, as is either answer, since R1's reported model fits the first
      // site and not the second. Anything else is a record caught half built.
      const json r1 = record("R1");
      if (!r1.is_null() && r1 != json({{"model", false}}) && r1 != json({{"model", true}})) ++mixed;
    }
  });
  for (int i = 0; i < 20; ++i) {
    std::string error;
    // Must not be an ASSERT: returning from the test here would destroy two threads that have not
    // been joined, which ends the program.
    EXPECT_TRUE(qlm::scene::Scene::Instance()->set(i % 2 ? secondBytes : firstBytes, error)) << error;
  }
  // The flag has to be set before the joins, or both threads loop forever; the counter is read
  // only once they have finished.
  done = true;
  updater.join();
  reader.join();
  EXPECT_EQ(mixed, 0);
  // With the updates no longer racing, a scene change settles every table.
  setSite(second);
  // R1 still reports the digest of "model-1", so against the second site its record has to end as
  // changed.
  EXPECT_EQ(adapter_->modelsMd5(), secondModels);
  EXPECT_TRUE(waitUntil([&] { return record("R1") == json({{"model", true}}); }));
}

TEST_F(SiteDigestsTest, DemoSiteGivesGroupsBinLocationsAndDigests) {
  adapter_->run();
  EXPECT_EQ(adapter_->sceneMd5(), qlm::scene::Scene::Instance()->md5());
  EXPECT_EQ(adapter_->binLocations().at("A-01"), "AP12");
  const Strings groups = adapter_->currentGroups();
  const Strings models = adapter_->modelsMd5();
  const VyrOrderAdapter::MapDigests maps = adapter_->mapsMd5();
  for (const std::string& id : qlm::scene::testing::demoRobotIds()) {
    EXPECT_EQ(groups.at(id), qlm::scene::testing::kDemoGroup) << id;
    // A missing model file would give the digest of empty content, so this shows that each robot's
    // file was really found.
    EXPECT_NE(models.at(id), md5("")) << id;
    EXPECT_EQ(maps.at(id).size(), 2u) << id;
  }
  // The checks by id cannot notice surplus entries; the size does.
  EXPECT_EQ(groups.size(), 6u);
}

}  // namespace
