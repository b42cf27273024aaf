// The JSON configuration port with a real socket and the real scene store:
// a scene archive uploaded behind its command region becomes the site's
// scene and is stored; the current archive is downloaded byte for byte;
// archives the store refuses, regions beyond the body and uploads cut short
// leave the scene as it was.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "scene/scene.h"
#include "support/fake_plugin.h"
#include "support/json_ports.h"

namespace {

using nlohmann::json;
using order_test::errorReply;
using order_test::JsonClient;
using qlm::scene::Scene;

const std::string kUpload = R"({"command":"uploadScene"})";
const std::string kDownload = R"({"command":"downloadScene"})";

class ConfigApiTest : public order_test::JsonPortsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(JsonPortsTest::SetUp());
    std::string error;
    ASSERT_TRUE(qlm::scene::testing::readDemoScene(demo_, error, QLM_TEST_BIN_DIR)) << error;
    // Another site is in use, so that an upload of the demo site shows.
    order_test::SceneArchive other;
    other.scene.set_name("other site");
    ASSERT_TRUE(other.set(error)) << error;
    otherMd5_ = Scene::Instance()->md5();
    ASSERT_TRUE(order_test::waitUntil([&] { return adapter_->sceneMd5() == otherMd5_; }));
  }
  std::vector<char> currentArchive() const {
    std::vector<char> archive;
    std::string error;
    EXPECT_TRUE(Scene::Instance()->get(archive, error)) << error;
    return archive;
  }
  static std::string text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }
  // Sends `body`, then a frame whose region lies beyond its body: the 404
  // that answers the second is the first reply, so the first went
  // unanswered.
  static void expectNoReply(JsonClient& client, const std::string& body, uint16_t region) {
    ASSERT_TRUE(client.send(body, region));
    EXPECT_EQ(client.ask("{}", 3).json(), errorReply(404, "no command")) << body;
  }

  std::vector<char> demo_;
  std::string otherMd5_;
};

TEST_F(ConfigApiTest, UploadedArchiveBecomesTheSceneAndIsStored) {
  JsonClient client(ports_.apiConfig);
  const order_test::Answer answer = client.ask(kUpload + text(demo_), kUpload.size());
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.json(), (json{{"command", "uploadScene"}}));
  EXPECT_EQ(currentArchive(), demo_);
  EXPECT_NE(Scene::Instance()->md5(), otherMd5_);
  EXPECT_EQ(adapter_->sceneMd5(), Scene::Instance()->md5());
  std::ifstream stored(userData_.path(Scene::kStoredArchive), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), text(demo_));

  const order_test::Answer download = client.ask(kDownload);
  ASSERT_TRUE(download.received);
  EXPECT_EQ(download.body, text(demo_));
}

TEST_F(ConfigApiTest, UploadReplyNamesTheRobotsThatDidNotSynchronise) {
  order_test::FakePlugin link("VyrRobotAdapter");
  link.addService("unsynchronisedRobots", 0, order_test::FakePlugin::Returns::Text);
  link.script("unsynchronisedRobots", {R"(["AMR-02"])"});
  order_test::setUpLikeTheHost(link, "VyrRobotAdapter", lua_.get());
  JsonClient client(ports_.apiConfig);
  const order_test::Answer answer = client.ask(kUpload + text(demo_), kUpload.size());
  ASSERT_TRUE(answer.received);
  EXPECT_EQ(answer.json(), (json{{"command", "uploadScene"}, {"unsynchronised_robots", {"AMR-02"}}}));
  EXPECT_EQ(currentArchive(), demo_);
}

TEST_F(ConfigApiTest, RefusedOrUnfinishedUploadsLeaveTheScene) {
  const std::vector<char> before = currentArchive();
  {
    JsonClient client(ports_.apiConfig);
    // Damaged archive, and a body above the 16 MiB of the other ports.
    std::string damaged = text(demo_);
    damaged[damaged.size() / 2] ^= 0x5A;
    for (const std::string& archive : {damaged, std::string(), std::string((16u << 20) + 10, 'z')}) {
      SCOPED_TRACE(archive.size());
      EXPECT_EQ(client.ask(kUpload + archive, kUpload.size()).json(), errorReply(406, "scene data wrong"));
    }
    EXPECT_EQ(log_.containing("uploadScene refused: ").size(), 3u);
  }
  {
    // The client goes in the middle of the archive.
    JsonClient client(ports_.apiConfig);
    qlm::ProtocolHeader header = qlm::ProtocolHeader::request(1);
    header.reserved = kUpload.size();
    const std::vector<uint8_t> frame = qlm::encodeFrame(header, kUpload + text(demo_));
    ASSERT_TRUE(client.raw().send(std::vector<uint8_t>(frame.begin(), frame.begin() + frame.size() / 2)));
  }
  {
    // A frame above the largest archive closes the connection at once.
    JsonClient client(ports_.apiConfig);
    qlm::ProtocolHeader header = qlm::ProtocolHeader::request(1);
    header.length = static_cast<uint32_t>(Scene::kMaxArchiveBytes) + 0x10000u;
    const auto bytes = header.encode();
    ASSERT_TRUE(client.raw().send(std::vector<uint8_t>(bytes.begin(), bytes.end())));
    EXPECT_TRUE(client.raw().waitClosed());
  }
  JsonClient client(ports_.apiConfig);
  EXPECT_EQ(client.ask(kDownload).body, text(before));
  EXPECT_EQ(currentArchive(), before);
  EXPECT_EQ(adapter_->sceneMd5(), otherMd5_);
}

TEST_F(ConfigApiTest, CommandRegionIsReadWithinTheBody) {
  JsonClient client(ports_.apiConfig);
  const json noCommand = errorReply(404, "no command");
  const json notText = errorReply(405, "no command or command is not string");
  struct Case {
    std::string body;
    uint16_t region;
    json reply;
  };
  const std::vector<Case> cases = {
      {"", 1, noCommand},
      {kUpload, static_cast<uint16_t>(kUpload.size() + 1), noCommand},
      {"null" + text(demo_), 4, noCommand},
      {"{}", 2, noCommand},
      {"[]xyz", 2, noCommand},
      {"5", 1, notText},
      {R"({"command":["uploadScene"]})", 27, notText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30) + " " + std::to_string(c.region));
    EXPECT_EQ(client.ask(c.body, c.region).json(), c.reply);
  }
  // Regions and whole bodies that are not JSON get the parser's text.
  for (const auto& request : {std::make_pair(std::string("{\"command\""), 10), std::make_pair(kUpload, 10),
                              std::make_pair(std::string("{"), 0), std::make_pair(std::string(1000, '['), 0)}) {
    SCOPED_TRACE(request.first.substr(0, 30));
    const json reply = client.ask(request.first, static_cast<uint16_t>(request.second)).json();
    EXPECT_EQ(reply["ret_code"], 400);
    EXPECT_TRUE(reply["err_msg"].is_string() && !reply["err_msg"].get<std::string>().empty());
  }
  // Commands this port does not know, and an empty body, are not answered.
  expectNoReply(client, R"({"command":"downloadScene"})" + text(demo_), 27);
  expectNoReply(client, R"({"command":"uploadScene"})", 0);
  expectNoReply(client, R"({"a":1})", 0);
  expectNoReply(client, "", 0);
  EXPECT_EQ(Scene::Instance()->md5(), otherMd5_);
}

}  // namespace
