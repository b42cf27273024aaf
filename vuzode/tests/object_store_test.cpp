// The object store on a temporary user-data directory: writing and listing
// object files with their MD5, names that would leave the folder, objects
// declared in code, and the start-up migration against shipped objects.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chasis/json_form.h"
#include "chasis/object.h"
#include "model_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/code.h"
#include "utils/filesystem.h"

using chasis_test::fromJson;
using qlm::chasis::Object;
using qlm_test::readText;
using qlm_test::writeText;
using namespace qlm::protocol::model;
namespace sfs = std::filesystem;

namespace {

// A device with one int32 parameter per key (value 1).
Message_Device device(const std::string& name, const std::vector<std::string>& keys) {
  std::string params;
  for (const auto& k : keys) params += std::string(params.empty() ? "" : ",") + R"({"key":")" + k + R"(","type":"int32","int32Value":1})";
  return fromJson<Message_Device>(R"({"name":")" + name + R"(","deviceParams":[{"key":"p","type":"arrayParam","arrayParam":{"params":[)" +
                                  params + "]}}]}");
}

std::string deviceText(const Message_Device& d) {
  std::string text;
  std::string error;
  qlm::chasis::jsonform::print(d, qlm::chasis::jsonform::Layout::Indented, text, error);
  return text;
}

class ObjectStore : public ::testing::Test {
 protected:
  void SetUp() override { qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path()); }
  std::string objectFile(const std::string& name) const { return dir_.path() + "/resources/objects/" + name; }

  qlm_test::TempDir dir_;
  Object* objects_ = Object::Instance();
};

}  // namespace

TEST_F(ObjectStore, WritesListsAndReadsObjects) {
  qlm_test::LogCapture log;
  ASSERT_TRUE(objects_->setObjectFile("lasers/front.json", device("front", {"a"})));
  const std::string stored = readText(objectFile("lasers/front.json"));
  EXPECT_NE(stored.find('\n'), std::string::npos);  // indented
  EXPECT_NE(log.text().find("[Text][create object success, " + objectFile("lasers/front.json") + "]"), std::string::npos)
      << log.text();
  EXPECT_TRUE(objects_->objectExist("lasers/front.json"));

  ASSERT_TRUE(objects_->setObjectFile("top.json", std::string("{\"name\":\"top\"}")));
  const auto md5s = objects_->objectsMD5();
  ASSERT_EQ(md5s.size(), 2u);
  EXPECT_EQ(md5s.at("lasers/front.json"), qlm::utils::code::md5(stored));
  EXPECT_EQ(md5s.at("top.json"), qlm::utils::code::md5("{\"name\":\"top\"}"));

  Message_Device loaded;
  ASSERT_TRUE(objects_->loadObjectFile(loaded, "lasers/front.json", true));
  EXPECT_EQ(loaded.name(), "front");

  // Storing what the file holds writes nothing.
  const auto mtime = sfs::last_write_time(objectFile("lasers/front.json"));
  EXPECT_TRUE(objects_->setObjectFile("lasers/front.json", device("front", {"a"})));
  EXPECT_TRUE(objects_->setObjectFile("lasers/front.json", stored));
  EXPECT_EQ(sfs::last_write_time(objectFile("lasers/front.json")), mtime);
  EXPECT_NE(log.text().find("lasers/front.json md5:" + qlm::utils::code::md5(stored) + " is same as local file, do nothing."),
            std::string::npos);

  EXPECT_FALSE(objects_->setObjectFile("empty.json", std::string()));  // never a valid object
  EXPECT_FALSE(sfs::exists(objectFile("empty.json")));
  EXPECT_TRUE(objects_->removeObjectFile("top.json"));
  EXPECT_FALSE(objects_->removeObjectFile("top.json"));
  EXPECT_NE(log.text().find("warning|Quelmar|qlm::chasis::Object::removeObjectFile|top.json not exist."), std::string::npos);
}

TEST_F(ObjectStore, RefusesNamesOutsideTheObjectsFolder) {
  const std::string outside = dir_.path() + "/outside.json";
  writeText(outside, "{}");
  // Links inside the folder that lead out of it: a folder, a file, nothing.
  sfs::create_directories(dir_.path() + "/elsewhere");
  sfs::create_directories(objectFile(""));
  sfs::create_directory_symlink(dir_.path() + "/elsewhere", objectFile("out"));
  sfs::create_symlink(outside, objectFile("leak.json"));
  sfs::create_symlink(dir_.path() + "/elsewhere/new.json", objectFile("dangling.json"));
  for (const std::string name : {"../../outside.json", "/tmp/abs.json", "a/../../../outside.json", "", "out/x.json",
                                 "out/sub/y.json", "leak.json", "dangling.json"}) {
    std::string text;
    EXPECT_FALSE(objects_->setObjectFile(name, std::string("{\"name\":\"x\"}"))) << name;
    EXPECT_FALSE(objects_->setObjectFile(name, device("x", {}))) << name;
    EXPECT_FALSE(objects_->getObjectStr(text, name, true)) << name;
    EXPECT_FALSE(objects_->objectExist(name)) << name;
    EXPECT_FALSE(objects_->removeObjectFile(name)) << name;
    objects_->addCodeObject(name, device("x", {}));
  }
  // The start-up migration neither replaces nor deletes through a link.
  qlm_test::TempDir assets;
  writeText(assets.file("leak.json"), deviceText(device("shipped", {"p"})));
  writeText(assets.file("dangling.json"), deviceText(device("shipped", {"p"})));
  objects_->checkOldObjects(assets.path());
  EXPECT_TRUE(objects_->objectsMD5().empty());

  EXPECT_EQ(readText(outside), "{}");
  EXPECT_FALSE(sfs::exists("/tmp/abs.json"));
  EXPECT_TRUE(sfs::is_empty(dir_.path() + "/elsewhere"));
  EXPECT_TRUE(sfs::is_symlink(objectFile("leak.json")));
  // A name that only looks like a parent folder is an ordinary name, and a
  // link that stays inside the folder is followed.
  EXPECT_TRUE(objects_->setObjectFile("..hidden/x..json", device("x", {})));
  sfs::create_directory_symlink(objectFile("..hidden"), objectFile("alias"));
  Message_Device stored;
  EXPECT_TRUE(objects_->loadObjectFile(stored, "alias/x..json", true));
}

TEST_F(ObjectStore, UpdateReplacesTheFileInsteadOfTruncatingIt) {
  ASSERT_TRUE(objects_->setObjectFile("a.json", device("a", {"v1"})));
  const std::string first = readText(objectFile("a.json"));
  // A second name for the same file contents, as a reader holding the file
  // open would see it: it must keep the whole old content.
  sfs::create_hard_link(objectFile("a.json"), dir_.path() + "/reader-view");
  ASSERT_TRUE(objects_->setObjectFile("a.json", device("a", {"v2"})));
  EXPECT_EQ(readText(dir_.path() + "/reader-view"), first);
  EXPECT_NE(readText(objectFile("a.json")), first);
}

TEST_F(ObjectStore, CodeObjectsMergeWithStoredFiles) {
  // A declaration without a stored file creates it.
  objects_->addCodeObject("code/new.json", device("new", {"a", "b"}));
  Message_Device stored;
  ASSERT_TRUE(objects_->loadObjectFile(stored, "code/new.json", true));
  EXPECT_EQ(chasis_test::keysOf(stored.device_params(0).array_param().params()), (std::vector<std::string>{"a", "b"}));

  // A second declaration of the name is ignored.
  objects_->addCodeObject("code/new.json", device("other", {"z"}));
  ASSERT_TRUE(objects_->loadObjectFile(stored, "code/new.json", true));
  EXPECT_EQ(stored.name(), "new");

  // A stored file keeps its values and takes the declared parameters.
  Message_Device user = device("mine", {"a", "gone"});
  user.mutable_device_params(0)->mutable_array_param()->mutable_params(0)->set_int32_value(42);
  writeText(objectFile("code/kept.json"), deviceText(user));
  objects_->addCodeObject("code/kept.json", device("kept", {"a", "c"}));
  ASSERT_TRUE(objects_->loadObjectFile(stored, "code/kept.json", true));
  const auto& params = stored.device_params(0).array_param().params();
  EXPECT_EQ(chasis_test::keysOf(params), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(params.Get(0).int32_value(), 42);

  // A broken stored file is replaced by the declaration.
  writeText(objectFile("code/broken.json"), "{ not json");
  objects_->addCodeObject("code/broken.json", device("fresh", {"a"}));
  ASSERT_TRUE(objects_->loadObjectFile(stored, "code/broken.json", true));
  EXPECT_EQ(stored.name(), "fresh");
}

TEST_F(ObjectStore, MigrationMatchesShippedObjectsByTheirOwnName) {
  qlm_test::TempDir assets;
  writeText(assets.file("lasers/a.json"), deviceText(device("A", {"p", "q"})));
  writeText(assets.file("lasers/broken.json"), deviceText(device("B", {"p"})));

  writeText(objectFile("lasers/a.json"), deviceText(device("a-old", {"p"})));
  writeText(objectFile("lasers/mine.json"), deviceText(device("Mine", {"own"})));  // the user's own object
  writeText(objectFile("lasers/broken.json"), "{ not json");
  writeText(objectFile("old/x.json"), deviceText(device("X", {"p"})));  // a folder no longer shipped
  const std::string mine = readText(objectFile("lasers/mine.json"));

  objects_->checkOldObjects(assets.path());

  Message_Device d;
  ASSERT_TRUE(objects_->loadObjectFile(d, "lasers/a.json", true));
  EXPECT_EQ(d.name(), "A");
  EXPECT_EQ(chasis_test::keysOf(d.device_params(0).array_param().params()), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(readText(objectFile("lasers/mine.json")), mine);
  EXPECT_EQ(readText(objectFile("lasers/broken.json")), readText(assets.file("lasers/broken.json")));
  EXPECT_FALSE(sfs::exists(objectFile("old/x.json")));

  // Nothing left to migrate: a second run changes nothing.
  const auto before = objects_->objectsMD5();
  objects_->checkOldObjects(assets.path());
  EXPECT_EQ(objects_->objectsMD5(), before);
}
