// The scene routes with the real scene store: the scene as JSON and its
// MD5, the archive downloaded and uploaded (a refused archive leaves the
// scene as it was), and one robot's map of the demo site.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scene/scene.h"
#include "support/http_fixture.h"

namespace {

using nlohmann::json;

// Runs the scene routes against the process-wide scene store and checks replies, stored bytes and
// log lines. An upload goes through the HTTP client into the store, and the tests then look at the
// store's MD5 and download the archive to see what was kept. The MD5 shown by /scene follows the
// robots-status document, so it appears only after a rebuild. One test adds a fake robot link
// whose scripted answer decides whether the upload reply names robots.
class SceneRoutesTest : public order_test::HttpApiTest {
 protected:
  std::string upload(const std::string& bytes, int& status) {
    auto res = client().Post("/uploadScene", bytes, "application/octet-stream");
    // Without a reply status is left untouched, so callers set it beforehand.
    if (!res) return "no reply";
    status = res->status;
    return res->body;
  }
  static std::vector<char> currentArchive() {
    std::vector<char> archive;
    std::string error;
    // get reports failure through its result and fills error, which is printed if the archive
    // cannot be read.
    EXPECT_TRUE(qlm::scene::Scene::Instance()->get(archive, error)) << error;
    return archive;
  }
  std::string download() {
    auto res = client().Get("/downloadScene");
    EXPECT_TRUE(res);
    if (!res) return std::string();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
    return res->body;
  }
};

TEST_F(SceneRoutesTest, SceneShowsTheDocumentsMd5OnceBuilt) {
  json reply = order_test::json(client().Get("/scene"));
  EXPECT_EQ(reply["code"], 0);
  EXPECT_TRUE(reply.contains("scene_md5"));
  // The key is there from the start but null, although the store already has a scene.
  EXPECT_TRUE(reply["scene_md5"].is_null());
  // Fields at their default value are printed too.
  ASSERT_TRUE(reply["scene"].is_object());
  EXPECT_FALSE(reply["scene"].empty());

  adapter_->updateRobotsStatus();
  reply = order_test::json(client().Get("/scene"));
  EXPECT_EQ(reply["scene_md5"], qlm::scene::Scene::Instance()->md5());
}

TEST_F(SceneRoutesTest, UploadedArchiveComesBackUnchangedAndABadOneIsRefused) {
  order_test::SceneArchive changed;
  changed.scene = qlm::scene::Scene::Instance()->getSceneMessage();
  // The added map makes this archive differ from the stored one, so getting it back proves that
  // the upload replaced the scene.
  changed.add("robots/AMR-01/maps/extra.smap", R"({"header":{"mapName":"extra"}})");
  const std::vector<char> bytes = changed.bytes();
  // Built from the byte range because an archive may contain zero bytes, which would end a C
  // string early.
  const std::string archive(bytes.begin(), bytes.end());

  int status = 0;
  const json accepted = json::parse(upload(archive, status), nullptr, false);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(accepted["code"], 0);
  // The bytes must match exactly, so the archive may not be repacked on the way.
  EXPECT_EQ(download(), archive);
  const std::string md5 = qlm::scene::Scene::Instance()->md5();
  EXPECT_EQ(log_.containing("[PostUploadScene][").size(), 1u);

  // Cleared so that the counts below cover the refused upload alone.
  log_.clear();
  // The text starts with the ZIP signature, so a check of the first bytes alone would let it
  // through.
  const json refused = json::parse(upload("PK\x03\x04 not really a zip", status), nullptr, false);
  EXPECT_EQ(status, 406);
  EXPECT_EQ(refused["code"], 50003);
  EXPECT_EQ(refused["msg"], "scene data wrong");
  EXPECT_EQ(log_.containing("upload scene error: ").size(), 1u);
  EXPECT_EQ(log_.containing("[PostUploadScene][").size(), 1u);
  EXPECT_TRUE(log_.containing("not really").empty()) << "the uploaded bytes are never logged";
  EXPECT_EQ(qlm::scene::Scene::Instance()->md5(), md5);
  EXPECT_EQ(download(), archive);
}

// The robot link synchronises the robots while the upload is stored; the
// reply names those it could not bring in line, and only when there are.
TEST_F(SceneRoutesTest, UploadReplyNamesTheRobotsThatDidNotSynchronise) {
  auto link = publishFake("VyrRobotAdapter", {{"unsynchronisedRobots", 0, order_test::FakePlugin::Returns::Text}});
  const std::vector<char> bytes = currentArchive();
  const std::string archive(bytes.begin(), bytes.end());
  int status = 0;
  // An empty list and an unreadable answer are treated alike: the upload still succeeds and no
  // robots are named.
  for (const std::string& answer : {std::string("[]"), std::string("not json")}) {
    link->script("unsynchronisedRobots", {answer});
    const json reply = json::parse(upload(archive, status), nullptr, false);
    EXPECT_EQ(status, 200);
    // create_on varies, so it is copied from the reply itself. Comparing the whole object also
    // shows that there is no unsynchronised_robots key.
    EXPECT_EQ(reply, (json{{"code", 0}, {"msg", "ok"}, {"create_on", reply["create_on"]}})) << answer;
  }
  link->script("unsynchronisedRobots", {R"(["AMR-01","AMR-02"])"});
  const json reply = json::parse(upload(archive, status), nullptr, false);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(reply["code"], 0);
  EXPECT_EQ(reply["unsynchronised_robots"], json({"AMR-01", "AMR-02"}));
  // Three uploads, three calls: the link is asked once for each.
  EXPECT_EQ(link->calls("unsynchronisedRobots").size(), 3u);
}

TEST_F(SceneRoutesTest, RobotSmapAnswersTheBareMapOrNotExist) {
  auto res = post("/robotSmap", R"({"vehicle":"AMR-01","map":"floor1"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json map = order_test::json(res);
  EXPECT_TRUE(map.contains("header"));
  // A successful reply is the map itself, without the code and msg wrapper that the refusals
  // carry.
  EXPECT_FALSE(map.contains("code"));

  struct Case {
    std::string body;
    int status;
    int code;
    std::string msg;
  };
  // An unknown robot is reported with the map's name, just like an unknown map: AMR-99 gives
  // "floor1 not exist".
  const std::vector<Case> cases = {
      {R"({"vehicle":"AMR-01","map":"floor9"})", 404, 50002, "floor9 not exist"},
      {R"({"vehicle":"AMR-99","map":"floor1"})", 404, 50002, "floor1 not exist"},
      {R"({"map":"floor1"})", 400, 50001, "don't have vehicle or vehicle is not a string"},
      {R"({"vehicle":"AMR-01","map":1})", 400, 50001, "don't have map or map is not a string"},
      {R"({"vehicle":"AMR-01")", 400, 50000, "parse json error"},
  };
  for (const Case& c : cases) order_test::expectApiReply(post("/robotSmap", c.body), c.status, c.code, c.msg, c.body);
}

}  // namespace
