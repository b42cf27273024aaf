// File operations on real files in a temporary folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/filesystem.h"

namespace fsu = qlm::utils::filesystem;
namespace fs = std::filesystem;
using qlm_test::writeText;

namespace {
// Runs the file helpers against real files, with a fresh temporary folder for each test that
// writes. Results are read back through the helpers' own readFile, here wrapped so that an
// unreadable file fails the test and yields an empty text. Some helpers report failure by
// exception, others by a false result with an error code or error text, and the tests check each
// in its own way. The user data folder and the file-size limit belong to the whole process, so
// tests that change them put the old value back.
std::string readText(const std::string& path) {
  std::string out;
  EXPECT_TRUE(fsu::readFile(path, out)) << path;
  return out;
}
}  // namespace

TEST(FileSystem, UserDataDirAlwaysEndsWithSlash) {
  auto* system = fsu::FileSystem::instance();
  // Kept for the last line of the test, because the folder setting is shared by the whole process.
  const std::string before = system->qlmUserDataDir();
  EXPECT_EQ(before.back(), '/');
  system->setUserDataDir("/srv/qlm");
  EXPECT_EQ(system->qlmUserDataDir(), "/srv/qlm/");
  system->setUserDataDir("/srv/qlm/");
  EXPECT_EQ(system->qlmUserDataDir(), "/srv/qlm/");
  // An empty path brings back the default folder instead of giving "/".
  system->setUserDataDir("");
  EXPECT_EQ(system->qlmUserDataDir(), fsu::FileSystem::defaultUserDataDir());
  system->setUserDataDir(before);
}

TEST(FileSystem, PathsDirectoriesAndDeletion) {
  qlm_test::TempDir tmp;
  // A slash and a dot are added only where they are lacking, and an empty extension adds no dot.
  EXPECT_EQ(fsu::constructPath("/a/b", "robot", "cp"), "/a/b/robot.cp");
  EXPECT_EQ(fsu::constructPath("/a/b/", "robot", ".model"), "/a/b/robot.model");
  EXPECT_EQ(fsu::constructPath("/a", "notes", ""), "/a/notes");

  const std::string nested = tmp.file("x/y/z");
  EXPECT_FALSE(fsu::pathExists(nested));
  EXPECT_TRUE(fsu::checkAndInitDir(nested));
  // A folder that already exists counts as success.
  EXPECT_TRUE(fsu::checkAndInitDir(nested));
  writeText(tmp.file("file"), "1");
  EXPECT_FALSE(fsu::checkAndInitDir(tmp.file("file/sub"))) << "a file stands in the way";

  EXPECT_FALSE(fsu::deleteFile(nested)) << "folders are not deleted";
  EXPECT_TRUE(fsu::deleteFile(tmp.file("file")));
  EXPECT_FALSE(fsu::deleteFile(tmp.file("file")));
  EXPECT_FALSE(fsu::pathExists(""));
}

TEST(FileSystem, CopyFileHonoursOverwrite) {
  qlm_test::TempDir tmp;
  writeText(tmp.file("a"), "new");
  writeText(tmp.file("b"), "old");
  // Without overwrite an existing target is an error here, while the folder copy skips such a file
  // and goes on.
  EXPECT_THROW(fsu::copyFile(tmp.file("a"), tmp.file("b"), false), std::exception);
  EXPECT_EQ(readText(tmp.file("b")), "old");
  fsu::copyFile(tmp.file("a"), tmp.file("b"), true);
  EXPECT_EQ(readText(tmp.file("b")), "new");
  EXPECT_THROW(fsu::copyFile(tmp.file("missing"), tmp.file("c"), true), std::exception);

  std::error_code ec;
  EXPECT_FALSE(fsu::copyFile(tmp.file("missing"), tmp.file("c"), true, ec));
  EXPECT_TRUE(ec);
  EXPECT_TRUE(fsu::copyFile(tmp.file("a"), tmp.file("c"), true, ec));
  // ec still held the error of the failed copy, so success has to clear it.
  EXPECT_FALSE(ec);
}

TEST(FileSystem, CopyDirectoryKeepsExistingFilesUnlessOverwrite) {
  qlm_test::TempDir tmp;
  writeText(tmp.file("src/one.wav"), "1");
  writeText(tmp.file("src/sub/two.wav"), "2");
  writeText(tmp.file("dst/one.wav"), "mine");
  std::error_code ec;
  ASSERT_TRUE(fsu::copyDirectorysWithFiles(tmp.file("src"), tmp.file("dst"), false, ec)) << ec.message();
  EXPECT_EQ(readText(tmp.file("dst/one.wav")), "mine");
  // The file that was kept did not stop the copy; the subfolder was still created and filled.
  EXPECT_EQ(readText(tmp.file("dst/sub/two.wav")), "2");
  ASSERT_TRUE(fsu::copyDirectorysWithFiles(tmp.file("src"), tmp.file("dst"), true, ec));
  EXPECT_EQ(readText(tmp.file("dst/one.wav")), "1");
  EXPECT_FALSE(fsu::copyDirectorysWithFiles(tmp.file("nothing"), tmp.file("dst"), false, ec));
  EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(FileSystem, ListingSizeAndOldestDeletion) {
  qlm_test::TempDir tmp;
  writeText(tmp.file("proto/b.proto"), "bb");
  writeText(tmp.file("proto/a.proto"), "a");
  writeText(tmp.file("proto/readme.txt"), "text");
  writeText(tmp.file("proto/sub/c.proto"), "ccc");
  // The extension only begins with "proto", so it must not match. Being empty, the file adds
  // nothing to the folder size.
  writeText(tmp.file("proto/x.protox"), "");

  // The old entry must vanish: this listing replaces the list instead of adding to it.
  std::vector<std::string> list{"stale"};
  std::error_code ec;
  // The first flag chooses full paths, the second includes subfolders. Here names are relative to
  // the folder, sorted, and "proto" matches with or without its dot.
  ASSERT_TRUE(fsu::listFilesInDirectory(list, tmp.file("proto"), "proto", false, true, ec));
  EXPECT_EQ(list, (std::vector<std::string>{"a.proto", "b.proto", "sub/c.proto"}));
  ASSERT_TRUE(fsu::listFilesInDirectory(list, tmp.file("proto"), ".proto", true, false, ec));
  EXPECT_EQ(list, (std::vector<std::string>{tmp.file("proto/a.proto"), tmp.file("proto/b.proto")}));
  EXPECT_FALSE(fsu::listFilesInDirectory(list, tmp.file("none"), "proto", false, true, ec));
  EXPECT_TRUE(ec);

  std::vector<std::string> files;
  fsu::filesInDirectory(files, tmp.file("proto"), "", true);
  // An empty extension matches every file, subfolder included.
  EXPECT_EQ(files.size(), 5u);
  fsu::filesInDirectory(files, tmp.file("none"), "", true);
  // A folder that does not exist leaves the list as it was.
  EXPECT_EQ(files.size(), 5u);

  std::uintmax_t size = 0;
  ASSERT_TRUE(fsu::directorySize(tmp.file("proto"), size, ec));
  // 2 + 1 + 4 + 3 + 0 bytes, subfolder included.
  EXPECT_EQ(size, 10u);

  // The oldest *.proto of the folder itself goes first.
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(tmp.file("proto/a.proto"), now - std::chrono::hours(1));
  fs::last_write_time(tmp.file("proto/b.proto"), now - std::chrono::hours(2));
  // c.proto and readme.txt are older than b.proto but must survive, one for being in a subfolder
  // and the other for its extension.
  fs::last_write_time(tmp.file("proto/sub/c.proto"), now - std::chrono::hours(3));
  fs::last_write_time(tmp.file("proto/readme.txt"), now - std::chrono::hours(4));
  EXPECT_TRUE(fsu::deleteOldestWriteFileInDirectory(tmp.file("proto"), "proto", ec));
  EXPECT_FALSE(fsu::pathExists(tmp.file("proto/b.proto")));
  EXPECT_TRUE(fsu::pathExists(tmp.file("proto/readme.txt")));
  EXPECT_TRUE(fsu::pathExists(tmp.file("proto/sub/c.proto")));
  // This call removes a.proto, so the next one finds no candidate.
  EXPECT_TRUE(fsu::deleteOldestWriteFileInDirectory(tmp.file("proto"), "proto", ec));
  EXPECT_FALSE(fsu::deleteOldestWriteFileInDirectory(tmp.file("proto"), "proto", ec));
  EXPECT_FALSE(ec) << "nothing left to delete is not an error";
}

TEST(FileSystem, WriteFileAtomicReplacesWholeFile) {
  qlm_test::TempDir tmp;
  const std::string path = tmp.file("robot.model");
  std::string error;
  ASSERT_TRUE(fsu::writeFileAtomic(path, "first", error)) << error;
  // The explicit length of 12 (6 + 1 + 5) keeps the zero byte, where a plain literal would end at
  // "second".
  ASSERT_TRUE(fsu::writeFileAtomic(path, std::string("second\0bytes", 12), error)) << error;
  EXPECT_EQ(readText(path), std::string("second\0bytes", 12));
  // The parent folder is not created on the way.
  EXPECT_FALSE(fsu::writeFileAtomic(tmp.file("no/such/folder/file"), "x", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(fsu::writeFileAtomic("", "x", error));
  std::vector<std::string> files;
  fsu::filesInDirectory(files, tmp.path(), "", true);
  EXPECT_EQ(files, std::vector<std::string>{path}) << "no temporary file is left behind";
}

TEST(FileSystem, FailedAtomicWriteLeavesOldContent) {
  qlm_test::TempDir tmp;
  const std::string path = tmp.file("robot.cp");
  std::string error;
  ASSERT_TRUE(fsu::writeFileAtomic(path, "old content", error));

  // A file-size limit makes the write fail half-way (as a full disk would).
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return an error instead.
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
  // limit again. 4096 bytes are far less than the 65536 written below.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and the signal handler are restored, so that they
  // do not affect later checks or tests.
  const bool ok = fsu::writeFileAtomic(path, std::string(64 * 1024, 'n'), error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);

  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
  // The old text survives only if the target is replaced after the new content has been written in
  // full.
  EXPECT_EQ(readText(path), "old content");
  std::vector<std::string> files;
  fsu::filesInDirectory(files, tmp.path(), "", true);
  EXPECT_EQ(files, std::vector<std::string>{path}) << "the half-written temporary file is removed";
}
