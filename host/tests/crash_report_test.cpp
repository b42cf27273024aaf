// Crash reports written by child processes that crash on purpose.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/host_process.h"

namespace {

using host_test::Child;
using host_test::readText;
using host_test::TempDir;
using host_test::writeText;
namespace fs = std::filesystem;

// Starts the crash_child program in a chosen mode, lets its own crash end it, then checks the
// signal it died from and the .RPT files in the report folder named on its command line. Each run
// gets a TempDir of its own, so a count of one file means one report per crash. The tests expect
// the report folder itself to be made on demand, but not its parent.
const char kChild[] = QLM_CRASH_CHILD;

#ifdef QLM_UNDER_SANITIZER
// GTEST_SKIP returns from the function it stands in, so this has to be a macro: inside a helper
// function it would leave only the helper, and the test body would run on.
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "crash handling is tested in plain builds"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

std::vector<std::string> reports(const std::string& dir) {
  std::vector<std::string> found;
  // directory_iterator throws on a missing folder; the empty list lets the caller's size check
  // fail with its own message instead.
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".RPT") found.push_back(entry.path().string());
  }
  return found;
}

// One crash mode: the word passed to the child, the signal it must die from, and the line that the
// report must hold for it.
struct CrashCase {
  const char* mode;
  int signal;
  const char* signalLine;
};

// Running out of stack also ends in SIGSEGV, so "segv" and "overflow" expect the same line. The
// overflow case is the harder one, since a handler can then run only on an alternate stack.
TEST(CrashReport, CrashesLeaveAReportAndEndWithTheirSignal) {
  SKIP_UNDER_SANITIZER();
  const CrashCase cases[] = {{"segv", SIGSEGV, "Signal: 11 SIGSEGV Invalid access to storage."},
                             {"abort", SIGABRT, "Signal: 6 SIGABRT Abnormal termination."},
                             {"overflow", SIGSEGV, "Signal: 11 SIGSEGV Invalid access to storage."},
                             {"fpe", SIGFPE, "Signal: 8 SIGFPE Erroneous arithmetic operation."}};
  for (const CrashCase& c : cases) {
    TempDir dir;
    const std::string crashes = dir.path() + "/diagnosis/crashes";
    fs::create_directories(dir.path() + "/diagnosis");
    Child child(kChild, {c.mode, crashes}, dir.path(), dir.path() + "/child");
    ASSERT_TRUE(child.wait()) << c.mode;
    EXPECT_TRUE(child.killedBy(c.signal)) << c.mode << " status " << child.status();
    const auto files = reports(crashes);
    // An ASSERT, because files[0] is read below.
    ASSERT_EQ(files.size(), 1u) << c.mode << child.err();
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("crash_child_[", 0), 0u) << files[0];
    const std::string report = readText(files[0]);
    for (const char* section : {"Date ", "*** Hardware ***", "Number Of Processors: ", "*** Operation System ***",
                                "*** Quelmar ***", "Quelmar physical memory usage : ", "Registers:", "Call stack:"}) {
      EXPECT_NE(report.find(section), std::string::npos) << c.mode << " lacks " << section << "\n" << report;
    }
    EXPECT_NE(report.find(c.signalLine), std::string::npos) << report;
#if defined(__x86_64__)
    EXPECT_NE(report.find("CS:RIP:"), std::string::npos) << report;
#endif
    // The stack names the crashing program's frames.
    EXPECT_NE(report.find("crash_child("), std::string::npos) << report;
    EXPECT_NE(child.err().find("coredump: "), std::string::npos) << child.err();
  }
}

// A write to a pipe without a reader raises SIGPIPE, whose default action would end the child with
// that signal. Dying from SIGSEGV with a report that reaches the call stack shows that the failed
// output did not cut the crash handling short.
TEST(CrashReport, AReportIsWrittenWhenStandardErrorIsABrokenPipe) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const std::string crashes = dir.path() + "/diagnosis/crashes";
  fs::create_directories(dir.path() + "/diagnosis");
  Child child(kChild, {"segv", crashes}, dir.path(), dir.path() + "/child", Child::Errors::ToBrokenPipe);
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(child.killedBy(SIGSEGV)) << "status " << child.status();
  const auto files = reports(crashes);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(readText(files[0]).find("Call stack:"), std::string::npos);
}

TEST(CrashReport, NoReportWithoutTheDiagnosisFolder) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const std::string crashes = dir.path() + "/diagnosis/crashes";
  Child child(kChild, {"segv", crashes}, dir.path(), dir.path() + "/child");
  ASSERT_TRUE(child.wait());
  EXPECT_TRUE(child.killedBy(SIGSEGV));
  EXPECT_FALSE(fs::exists(crashes));
}

TEST(CrashReport, CrashOnAThreadWhileAnotherLogsDoesNotHang) {
  SKIP_UNDER_SANITIZER();
  TempDir dir;
  const std::string crashes = dir.path() + "/crashes";
  const std::string logConfig = dir.path() + "/log.cfg";
  writeText(logConfig, "[Core]\nFilter=\"%Severity% >= debug\"\n[Sinks.File]\nDestination=TextFile\n"
                       "FileName=\"" + dir.path() + "/child.log\"\nAutoFlush=true\nFormat=\"%Message%\"\n");
  Child child(kChild, {"thread", crashes, logConfig}, dir.path(), dir.path() + "/child");
  // The logging thread loops for ever, so only the crash can end the child. The limit turns a
  // handler that waits without end into a failed test.
  ASSERT_TRUE(child.wait(std::chrono::seconds(30))) << "the crashing process hangs";
  EXPECT_TRUE(child.killedBy(SIGSEGV)) << child.status();
  const auto files = reports(crashes);
  ASSERT_EQ(files.size(), 1u) << child.err();
  const std::string report = readText(files[0]);
  EXPECT_NE(report.find("Call stack:"), std::string::npos);
  // In this mode only the crashing thread calls crashBySegv, so the name shows that the report
  // holds that thread's stack.
  EXPECT_NE(report.find("crashBySegv"), std::string::npos) << report;
  EXPECT_NE(readText(dir.path() + "/child.log").find("tick"), std::string::npos);
}

}  // namespace
