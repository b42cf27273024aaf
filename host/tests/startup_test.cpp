// The host program started for real: options, the single-instance lock, the
// user-data directory, start-up failures, the start scripts and the orderly
// exit on termination signals.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/host_process.h"

namespace {

using host_test::countOf;
using host_test::InstallTree;
using host_test::readText;
using host_test::startQlm;
using host_test::waitUntil;
using host_test::writeText;
namespace fs = std::filesystem;

// Starts the host as a child process in an install tree made for the test and judges it by its
// output, exit code and the files it leaves. Runs that should come up are watched until this text
// appears and are then ended by a signal; the others must end by themselves. Code 1 stands for an
// early ending such as a bad option or a second host, kStartFailed for a later failure, and 0 for
// an exit on a signal.
const char kReady[] = "script SelectLogic ready";
// The last of the four memory lines, so finding it once shows that the exit routine got that far a
// single time. The heartbeat writes the same text, so the count also needs a run without a
// heartbeat pass.
const char kExitLast[] = "Quelmar Max virtual memory usage: ";
// The exit code of a start-up that failed after the option stage.
constexpr int kStartFailed = 2;

// Searches all the output so far, so the answer stays true once the text has appeared.
bool ready(host_test::Child& child) { return child.out().find(kReady) != std::string::npos; }

TEST(HostOptions, HelpAndVersionPrintAndEndWithCodeOne) {
  InstallTree tree;
  auto help = startQlm(tree, {"--help"}, "help");
  ASSERT_TRUE(help->wait());
  EXPECT_TRUE(help->exitedWith(1));
  EXPECT_NE(help->out().find("Allowed options"), std::string::npos);
  EXPECT_NE(help->out().find("--userDataDir"), std::string::npos);

  auto version = startQlm(tree, {"-v"}, "version");
  ASSERT_TRUE(version->wait());
  EXPECT_TRUE(version->exitedWith(1));
  EXPECT_EQ(version->out().rfind("Quelmar v3.3.4+release", 0), 0u) << version->out();

  // Help wins even when the version option comes first, and the version is then not printed.
  auto both = startQlm(tree, {"--version", "--help"}, "both");
  ASSERT_TRUE(both->wait());
  EXPECT_TRUE(both->exitedWith(1));
  EXPECT_NE(both->out().find("Allowed options"), std::string::npos);
  EXPECT_EQ(both->out().find("Quelmar v"), std::string::npos);

  auto unknown = startQlm(tree, {"--no-such-option"}, "unknown");
  ASSERT_TRUE(unknown->wait());
  EXPECT_TRUE(unknown->exitedWith(1));
  EXPECT_NE(unknown->err().find("qlm options error: "), std::string::npos);
}

TEST(HostOptions, MissingConfigFileEndsWithItsMessage) {
  InstallTree tree;
  fs::remove(tree.path("qlm.cfg"));
  auto qlm = startQlm(tree, {tree.userDataOption(), "-s", "true"});
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(1));
  EXPECT_NE(qlm->err().find("Failed to open file 'qlm.cfg': "), std::string::npos) << qlm->err();
  // The configuration is read before anything is created, so a failure at this point leaves no
  // user-data folder behind.
  EXPECT_FALSE(fs::exists(tree.userData()));
}

// The names lead out of the connection folder or into a folder below it. They have to be refused
// while the options are read, before the user data is touched.
TEST(HostOptions, ScriptOutsideTheConnectionFolderIsRefused) {
  InstallTree tree;
  for (const std::string bad : {"../x", "/etc/passwd", "a/b", ".."}) {
    auto qlm = startQlm(tree, {tree.userDataOption(), "-x", bad});
    ASSERT_TRUE(qlm->wait());
    EXPECT_TRUE(qlm->exitedWith(1)) << bad;
    EXPECT_NE(qlm->err().find("qlm options error: "), std::string::npos) << bad;
    EXPECT_FALSE(fs::exists(tree.userData())) << bad;
  }
}

TEST(HostStartup, ScriptOptionRunsOnlyThatConnectionScript) {
  InstallTree tree;
  // Lab1 prints the ready text itself, because SelectLogic, which prints it in a normal start, is
  // not expected to run here. The text before it shows that the script sees its own name in
  // qlmConfig.
  writeText(tree.path("lua_scripts/connection/Lab1.lua"),
            "print('script Lab1 ' .. qlmConfig.script) print('" + std::string(kReady) + "') io.stdout:flush()\n");
  auto qlm = startQlm(tree, {tree.userDataOption(), "-x", "Lab1"});
  ASSERT_TRUE(waitUntil([&] { return ready(*qlm); })) << qlm->out() << qlm->err();
  const std::string out = qlm->out();
  EXPECT_NE(out.find("script StartQLM"), std::string::npos);
  EXPECT_NE(out.find("script Lab1 Lab1"), std::string::npos);
  EXPECT_NE(out.find("Run Script: ./lua_scripts/connection/Lab1.lua"), std::string::npos);
  // Config belongs to the normal chain of start scripts, so its absence shows that the chain was
  // replaced and not merely extended.
  EXPECT_EQ(out.find("script Config"), std::string::npos);
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(0));
}

TEST(HostStartup, SecondHostIsRefusedWhileTheFirstRuns) {
  InstallTree tree;
  auto first = startQlm(tree, {tree.userDataOption()}, "first");
  ASSERT_TRUE(waitUntil([&] { return ready(*first); })) << first->out() << first->err();
  auto second = startQlm(tree, {tree.userDataOption()}, "second");
  ASSERT_TRUE(second->wait());
  // The refusal uses the code of an early ending and not kStartFailed, since the second host must
  // stop before its real start-up.
  EXPECT_TRUE(second->exitedWith(1));
  EXPECT_NE(second->err().find("qlm is already running..."), std::string::npos) << second->err();
  // The refused start must leave the running host and its hold on the folder alone.
  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  ASSERT_TRUE(first->wait());

  // Once the first has ended the folder is free again.
  auto third = startQlm(tree, {tree.userDataOption()}, "third");
  ASSERT_TRUE(waitUntil([&] { return ready(*third); })) << third->out() << third->err();
  third->signal(SIGTERM);
  ASSERT_TRUE(third->wait());
}

TEST(HostStartup, FirstStartCreatesFoldersAndCopiesDefaultsWithoutOverwriting) {
  InstallTree tree;
  // A calibration of the user's own is already there and must stay.
  const std::string ownCalibration = "{\"model\":\"mine\",\"deviceTypes\":[]}\n";
  // Written before the first start, so that the copying of defaults meets an existing file.
  writeText(tree.userData("resources/models/robot.cp"), ownCalibration);
  // The content does not matter; the test only looks for the file in the user data later.
  writeText(tree.path("assets/sounds/beep.wav"), "RIFF");

  auto qlm = startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(waitUntil([&] { return ready(*qlm); })) << qlm->out() << qlm->err();
  for (const char* dir : {"diagnosis", "resources/models/bak", "resources/calibrations", "resources/scripts/module/syspy",
                          "resources/scripts/taskchain", "resources/sounds", "resources/objects", "resources/params",
                          "resources/runtimes", "resources/maps", "resources/rawmaps", "resources/tasks"}) {
    EXPECT_TRUE(fs::is_directory(tree.userData(dir))) << dir;
  }
  EXPECT_EQ(readText(tree.userData("resources/models/robot.model")),
            readText(tree.path("assets/robot.model.default")));
  EXPECT_EQ(readText(tree.userData("resources/models/robot.cp")), ownCalibration);
  EXPECT_TRUE(fs::exists(tree.userData("resources/sounds/beep.wav")));
  EXPECT_TRUE(fs::exists(tree.userData("resources/params/robot.param")));
  const std::string out = qlm->out();
  // The pair of counts shows that the decision is made for each file: the missing model is copied
  // once, while the calibration already there is passed over.
  EXPECT_EQ(countOf(out, "robot.model is not exists, copy ./assets/robot.model.default as robot.model"), 1u);
  EXPECT_EQ(countOf(out, "robot.cp is not exists"), 0u);
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());

  // A second start copies nothing and keeps what the first wrote.
  writeText(tree.userData("resources/models/robot.model"), readText(tree.path("assets/robot.model.default")) + "\n");
  // The added line break leaves the JSON valid but makes the file differ from the default. The
  // host can still start with it, and a second copy over it would be noticed.
  const std::string changedModel = readText(tree.userData("resources/models/robot.model"));
  auto again = startQlm(tree, {tree.userDataOption()}, "again");
  ASSERT_TRUE(waitUntil([&] { return ready(*again); })) << again->out() << again->err();
  EXPECT_EQ(again->out().find("is not exists, copy"), std::string::npos);
  EXPECT_EQ(readText(tree.userData("resources/models/robot.model")), changedModel);
  again->signal(SIGTERM);
  ASSERT_TRUE(again->wait());
}

TEST(HostStartup, RelativeUserDataDirIsTakenFromWhereTheHostWasStarted) {
  InstallTree tree;
  host_test::TempDir elsewhere;
  // The starting folder gets only these two files. Scripts and assets exist in the install tree
  // alone, so the host has to find them there although it was started elsewhere.
  for (const char* name : {"qlm.cfg", "log.cfg"}) fs::copy_file(tree.path(name), elsewhere.path() + "/" + name);
  host_test::Child qlm(tree.path("qlm"), {"--userDataDir=data/ud"}, elsewhere.path(), tree.path("qlm"));
  ASSERT_TRUE(waitUntil([&] { return ready(qlm); })) << qlm.out() << qlm.err();
  EXPECT_TRUE(fs::exists(elsewhere.path() + "/data/ud/resources/params/robot.param"));
  // A relative path resolved against the install folder would have put the data here.
  EXPECT_FALSE(fs::exists(tree.path("data")));
  EXPECT_NE(qlm.out().find("User Data Dir     : " + elsewhere.path() + "/data/ud/"), std::string::npos) << qlm.out();
  qlm.signal(SIGTERM);
  ASSERT_TRUE(qlm.wait());
}

TEST(HostStartup, BrokenRobotModelEndsWithTheFatalLine) {
  InstallTree tree;
  // An existing model is not replaced by the default, so the host has to read this broken one.
  writeText(tree.userData("resources/models/robot.model"), "{ this is not json");
  auto qlm = startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(kStartFailed)) << qlm->status();
  const std::string out = qlm->out();
  EXPECT_NE(out.find("[fatal][Quelmar][main] [Text][Read robot.model error: "), std::string::npos) << out;
  EXPECT_EQ(countOf(out, kExitLast), 1u);
  // The model is read before the first script, so a script never runs with a host that lacks its
  // model.
  EXPECT_EQ(out.find("script StartQLM"), std::string::npos);
}

TEST(HostStartup, MissingErrorDefinitionsEndBeforeTheUserData) {
  InstallTree tree;
  fs::remove(tree.path("qlm.error"));
  auto qlm = startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(kStartFailed)) << qlm->status();
  EXPECT_NE(qlm->out().find("[fatal][Quelmar][main] [Text][Can't open ./qlm.error]"), std::string::npos);
  // Only the resources folder is checked: the definitions are loaded before it is filled, but
  // after the option stage.
  EXPECT_FALSE(fs::exists(tree.userData("resources")));
}

TEST(HostStartup, BadSchemaIsReportedAndStartUpGoesOn) {
  InstallTree tree;
  writeText(tree.path("proto/zz_bad.proto"), "syntax = \"proto3\";\nmessage Broken {\n  int32 a = ;\n}\n");
  auto qlm = startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(waitUntil([&] { return ready(*qlm); })) << qlm->out() << qlm->err();
  const std::string err = qlm->err();
  EXPECT_NE(err.find("zz_bad.proto:2:12:"), std::string::npos) << err;
  EXPECT_NE(err.find("import (zz_bad.proto) file descriptor error"), std::string::npos) << err;
  // Exactly one such error means that the other schemas were still imported.
  EXPECT_EQ(countOf(err, "file descriptor error"), 1u) << err;
  qlm->signal(SIGTERM);
  ASSERT_TRUE(qlm->wait());
}

// Covers two ways a start script can fail: an error while it runs and a file that cannot be
// loaded. Both must stop the chain and end with the code of a failed start-up.
TEST(HostStartup, FailingStartScriptEndsThroughTheExitRoutine) {
  {
    InstallTree tree;
    // The error stands on the second line of the script, which is where the ":2:" in the expected
    // message comes from.
    writeText(tree.path("lua_scripts/Config.lua"), "print('before') io.stdout:flush()\nerror('config broken')\n");
    auto qlm = startQlm(tree, {tree.userDataOption()});
    ASSERT_TRUE(qlm->wait());
    EXPECT_TRUE(qlm->exitedWith(kStartFailed)) << qlm->status();
    const std::string out = qlm->out();
    EXPECT_NE(out.find("[error][Quelmar][NLuaModule::RunScript] [Text][Error to run lua script file "
                       "(./lua_scripts/Config.lua): ./lua_scripts/Config.lua:2: config broken]"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("script SelectLogic"), std::string::npos);
    EXPECT_EQ(countOf(out, kExitLast), 1u);
  }
  {
    InstallTree tree;
    fs::remove(tree.path("lua_scripts/SelectLogic.lua"));
    auto qlm = startQlm(tree, {tree.userDataOption()});
    ASSERT_TRUE(qlm->wait());
    EXPECT_TRUE(qlm->exitedWith(kStartFailed)) << qlm->status();
    // The expected text stops after "cannot open ", so the rest of the message may vary.
    EXPECT_NE(qlm->out().find("[Text][Error to load lua script file (./lua_scripts/SelectLogic.lua): cannot open "),
              std::string::npos)
        << qlm->out();
  }
}

TEST(HostExit, TerminationSignalsEndThroughOneOrderlyExit) {
  struct Case {
    int signal;
    const char* line;
  };
  for (const Case& c : {Case{SIGINT, "ctrl+c received, exit process..."}, Case{SIGTERM, "shutdown! exit process..."},
                        Case{SIGHUP, "close received, exit process..."}}) {
    // Each signal ends its host, so each case needs a new process and starts from a new tree.
    InstallTree tree;
    auto qlm = startQlm(tree, {tree.userDataOption()});
    ASSERT_TRUE(waitUntil([&] { return ready(*qlm); })) << qlm->out() << qlm->err();
    qlm->signal(c.signal);
    ASSERT_TRUE(qlm->wait()) << c.line;
    EXPECT_TRUE(qlm->exitedWith(0)) << c.line << " status " << qlm->status();
    const std::string out = qlm->out();
    // The signal's own line must appear once, which also shows that it was not taken for one of
    // the other two.
    EXPECT_EQ(countOf(out, std::string("[info][Quelmar][ConsoleHandler] [Text][") + c.line + "]"), 1u) << out;
    EXPECT_EQ(countOf(out, kExitLast), 1u) << out;
  }
}

// The later signals may arrive while the exit is already under way. Under their default action
// they would kill the process, and under a plain handler they could start the exit again. It is
// not fixed which signal is handled first, so no signal line is checked.
TEST(HostExit, TwoSignalsInARowExitOnce) {
  InstallTree tree;
  auto qlm = startQlm(tree, {tree.userDataOption()});
  ASSERT_TRUE(waitUntil([&] { return ready(*qlm); })) << qlm->out() << qlm->err();
  qlm->signal(SIGINT);
  qlm->signal(SIGTERM);
  qlm->signal(SIGINT);
  ASSERT_TRUE(qlm->wait());
  EXPECT_TRUE(qlm->exitedWith(0)) << qlm->status() << "\n" << qlm->err();
  const std::string out = qlm->out();
  EXPECT_EQ(countOf(out, kExitLast), 1u) << out;
  // A second line of the exit routine is counted as well, so that a repeated pass shows up even if
  // it gets only as far as one of the two.
  EXPECT_EQ(countOf(out, "[exitQLM] [Text][Quelmar version: "), 1u) << out;
}

}  // namespace
