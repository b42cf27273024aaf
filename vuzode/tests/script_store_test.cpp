// The script store on a temporary user-data directory: writing, listing with
// MD5 per sub-folder, empty contents and names that would leave the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chasis/script.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/code.h"
#include "utils/filesystem.h"

using qlm::chasis::Script;
using qlm_test::readText;
namespace sfs = std::filesystem;

namespace {

// Each test gets a new fixture and so a new directory, but the store is one shared instance. SetUp
// must therefore redirect the user-data directory before a test touches a script.
class ScriptStore : public ::testing::Test {
 protected:
  void SetUp() override { qlm::utils::filesystem::FileSystem::instance()->setUserDataDir(dir_.path()); }
  // Gives the on-disk path of a store name, so "s.lua" maps to resources/scripts/s.lua under the
  // temporary directory and files can be checked without going through the store.
  std::string scriptFile(const std::string& name) const { return dir_.path() + "/resources/scripts/" + name; }

  qlm_test::TempDir dir_;
  Script* scripts_ = Script::Instance();
};

}  // namespace

TEST_F(ScriptStore, WritesAndListsScriptsPerSubFolder) {
  ASSERT_TRUE(scripts_->setScriptFile("module/syspy/a.py", "print(1)\n"));
  ASSERT_TRUE(scripts_->setScriptFile("module/top.py", "x = 2\n"));
  // Stored like any other file, yet both listings below must leave it out.
  ASSERT_TRUE(scripts_->setScriptFile("module/syspy/__pycache__/a.pyc", "cache"));
  ASSERT_TRUE(scripts_->setScriptFile("taskchain/t.json", "{}"));
  sfs::create_directories(scriptFile("module/empty"));

  // Keys are relative to the folder asked for: "module/syspy/a.py" is listed as "syspy/a.py". The
  // empty folder adds no entry.
  const auto module = scripts_->scriptsMD5("module");
  EXPECT_EQ(module, (std::map<std::string, std::string>{{"syspy/a.py", qlm::utils::code::md5("print(1)\n")},
                                                        {"top.py", qlm::utils::code::md5("x = 2\n")}}));
  const auto all = scripts_->scriptsMD5("");
  // Four files were written and the cached one is not counted, which leaves three.
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(all.count("taskchain/t.json"), 1u);

  std::string text;
  // With false the name is a full path; the refusal test passes true with names relative to the
  // scripts folder.
  ASSERT_TRUE(scripts_->getScriptStr(text, scriptFile("module/top.py"), false));
  EXPECT_EQ(text, "x = 2\n");
  EXPECT_TRUE(scripts_->scriptExist("module/top.py"));
}

TEST_F(ScriptStore, SameContentIsNotWrittenAndEmptyContentGivesAnEmptyFile) {
  qlm_test::LogCapture log;
  ASSERT_TRUE(scripts_->setScriptFile("s.lua", "return 1"));
  // A skipped write still counts as success, so only the log tells the two calls apart.
  ASSERT_TRUE(scripts_->setScriptFile("s.lua", "return 1"));
  EXPECT_NE(log.text().find("s.lua md5:" + qlm::utils::code::md5("return 1") + " is same as local file, do nothing."),
            std::string::npos)
      << log.text();
  // Empty content replaces the old text here, whereas the object store refuses an empty string.
  ASSERT_TRUE(scripts_->setScriptFile("s.lua", ""));
  EXPECT_EQ(readText(scriptFile("s.lua")), "");
  ASSERT_TRUE(scripts_->setScriptFile("new/empty.lua", ""));
  EXPECT_TRUE(sfs::exists(scriptFile("new/empty.lua")));
  EXPECT_NE(log.text().find("[Text][create script success, " + scriptFile("new/empty.lua") + "]"), std::string::npos);

  EXPECT_TRUE(scripts_->removeScriptFile("s.lua"));
  EXPECT_FALSE(scripts_->removeScriptFile("s.lua"));
  EXPECT_NE(log.text().find("s.lua not exist."), std::string::npos);
}

TEST_F(ScriptStore, RefusesNamesOutsideTheScriptsFolder) {
  const std::string outside = dir_.path() + "/resources/secret.txt";
  sfs::create_directories(dir_.path() + "/resources");
  std::ofstream(outside) << "secret";
  // Links inside the folder that lead out of it: a folder, a file, nothing.
  sfs::create_directories(scriptFile("module"));
  // This link leads to an ancestor of itself, so a listing that followed it would find secret.txt
  // and could come round to module/up again.
  sfs::create_directory_symlink(dir_.path() + "/resources", scriptFile("module/up"));
  sfs::create_symlink(outside, scriptFile("leak.lua"));
  // The target does not exist, so a write through this link would create new.lua outside the
  // folder.
  sfs::create_symlink(dir_.path() + "/resources/new.lua", scriptFile("dangling.lua"));
  // "module/../../secret.txt" climbs from scripts/module to resources, while the "module/up" names
  // leave without any "..".
  for (const std::string name : {"../secret.txt", "/tmp/abs.py", "module/../../secret.txt", "module/up/secret.txt",
                                 "module/up/new.lua", "leak.lua", "dangling.lua"}) {
    std::string text;
    EXPECT_FALSE(scripts_->setScriptFile(name, "overwritten")) << name;
    EXPECT_FALSE(scripts_->getScriptStr(text, name, true)) << name;
    EXPECT_FALSE(scripts_->scriptExist(name)) << name;
    EXPECT_FALSE(scripts_->removeScriptFile(name)) << name;
  }
  EXPECT_TRUE(scripts_->scriptsMD5("..").empty());
  EXPECT_TRUE(scripts_->scriptsMD5("module/up").empty());
  // The two file links sit directly in the scripts folder and must not be listed either.
  EXPECT_TRUE(scripts_->scriptsMD5("").empty());
  EXPECT_EQ(readText(outside), "secret");
  EXPECT_FALSE(sfs::exists(dir_.path() + "/resources/new.lua"));
  // is_symlink looks at the link itself, so this shows that the refused removal left it in place.
  EXPECT_TRUE(sfs::is_symlink(scriptFile("leak.lua")));
}
