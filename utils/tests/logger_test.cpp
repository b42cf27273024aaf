// One logger across modules loaded with dlopen, the Function and Plugin
// attributes in file lines, and the shipped log.cfg.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"
#include "utils/logger/sink_failures.h"

namespace fs = std::filesystem;

namespace {
using LogFn = void (*)(const char*);
using AddressFn = const void* (*)();

struct LoadedFixture {
  void* handle = nullptr;
  LogFn log = nullptr;
  AddressFn address = nullptr;
};

LoadedFixture loadFixture(const std::string& name) {
  LoadedFixture f;
  const std::string path = std::string(QLM_LOG_FIXTURE_DIR) + "/" + name + ".so";
  f.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!f.handle) {
    ADD_FAILURE() << ::dlerror();
    return f;
  }
  f.log = reinterpret_cast<LogFn>(::dlsym(f.handle, "fixture_log"));
  f.address = reinterpret_cast<AddressFn>(::dlsym(f.handle, "fixture_logger_address"));
  return f;
}

std::string readAll(const std::string& path) {
  std::string text;
  qlm::utils::filesystem::readFile(path, text);
  return text;
}

// Logging set up with one collapsing file sink writing "severity|message"
// lines to `logFile`, with the sink settings `extra` added.
void useCollapsingFile(qlm_test::TempDir& tmp, const std::string& logFile, const std::string& extra) {
  std::ofstream(tmp.file("log.cfg")) << "[Core]\nFilter=\"%Severity% >= debug\"\n\n"
                                     << "[Sinks.File]\nDestination=CollapsingTextFile\nFileName=\"" << logFile
                                     << "\"\nAutoFlush=true\n" << extra << "Format=\"%Severity%|%Message%\"\n";
  ASSERT_NO_THROW(qlm::Logger::initFromConfig(tmp.file("log.cfg")));
}
}  // namespace

TEST(Logger, LoadedModulesShareOneLoggerAndTagTheirLines) {
  qlm_test::TempDir tmp;
  const std::string logFile = tmp.file("one.log");
  std::ofstream(tmp.file("log.cfg"))
      << "[Core]\nFilter=\"%Severity% >= trace\"\n\n"
      << "[Sinks.File]\nDestination=TextFile\nFileName=\"" << logFile << "\"\nAutoFlush=true\n"
      << "Format=\"%Plugin%|%Function%|%Severity%|%Message%\"\n";
  ASSERT_NO_THROW(qlm::Logger::initFromConfig(tmp.file("log.cfg")));

  LoadedFixture a = loadFixture("PluginA");
  LoadedFixture b = loadFixture("PluginB");
  ASSERT_TRUE(a.log && a.address && b.log && b.address);
  EXPECT_EQ(a.address(), &coreLogger::get());
  EXPECT_EQ(b.address(), &coreLogger::get());

  a.log("from a");
  b.log("from b");
  QLM_LOG(warning, "Main", 1, "x");
  qlm::Logger::flush();
  qlm::Logger::destroy();

  const std::string text = readAll(logFile);
  EXPECT_NE(text.find("PluginA|log_fixture::Writer::write|info|[Text][from a]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PluginB|log_fixture::Writer::write|info|[Text][from b]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Quelmar|Logger_LoadedModulesShareOneLoggerAndTagTheirLines_Test::TestBody|warning|"
                      "[Main][1|x]\n"),
            std::string::npos)
      << text;
}

TEST(Logger, BadSettingsFileIsReported) {
  qlm_test::TempDir tmp;
  EXPECT_THROW(qlm::Logger::initFromConfig(tmp.file("missing.cfg")), std::runtime_error);
  std::ofstream(tmp.file("bad.cfg")) << "[Sinks.X]\nDestination=NoSuchSink\n";
  EXPECT_THROW(qlm::Logger::initFromConfig(tmp.file("bad.cfg")), std::runtime_error);
  qlm::Logger::destroy();
}

TEST(Logger, ShippedSettingsWritePlainConsoleAndFileLines) {
  qlm_test::TempDir tmp;
  fs::copy_file(fs::path(QLM_SOURCE_ROOT) / "assets/runtime/log.cfg", tmp.file("log.cfg"));
  const fs::path previous = fs::current_path();
  fs::current_path(tmp.path());

  testing::internal::CaptureStdout();  // not a terminal: no colour codes
  bool initialised = true;
  try {
    qlm::Logger::initFromConfig("log.cfg");
  } catch (const std::exception& e) {
    initialised = false;
    ADD_FAILURE() << e.what();
  }
  QLM_LOG_TEXT(warning, "shipped settings");
  QLM_LOG_TEXT(debug, "file only");
  qlm::Logger::flush();
  qlm::Logger::destroy();
  const std::string console = testing::internal::GetCapturedStdout();
  fs::current_path(previous);
  ASSERT_TRUE(initialised);

  EXPECT_NE(console.find("[warning][Quelmar][Logger_ShippedSettingsWritePlainConsoleAndFileLines_Test::TestBody] "
                         "[Text][shipped settings]\n"),
            std::string::npos)
      << console;
  EXPECT_EQ(console.find('\033'), std::string::npos);
  EXPECT_EQ(console.find("file only"), std::string::npos);

  std::vector<std::string> files;
  qlm::utils::filesystem::filesInDirectory(files, tmp.file("log"), "log", false);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readAll(files[0]);
  EXPECT_NE(text.find("[warning][Quelmar][Logger_ShippedSettingsWritePlainConsoleAndFileLines_Test::TestBody] "
                      "[Text][shipped settings]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Text][file only]"), std::string::npos) << text;
}

// A file sink that cannot open its file (the folder is a plain file: no
// handle, as when descriptors or inodes are used up) loses its records but
// never the process: failures are counted, reported once on standard
// error, and the sink tries again, so it writes once the way is clear.
TEST(Logger, FailingSinkIsCountedReportedOnceAndRetried) {
  qlm_test::TempDir tmp;
  const std::string blocked = tmp.file("blocked");
  std::ofstream(blocked) << "a file where the log folder should be";
  std::ofstream(tmp.file("log.cfg")) << "[Core]\nFilter=\"%Severity% >= debug\"\n\n"
                                     << "[Sinks.File]\nDestination=CollapsingTextFile\nFileName=\"" << blocked
                                     << "/qlm.log\"\nAutoFlush=true\nFormat=\"%Message%\"\n";
  ASSERT_NO_THROW(qlm::Logger::initFromConfig(tmp.file("log.cfg")));
  const uint64_t before = qlm::log::sinkFailures();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(QLM_LOG(error, "lost", i));
  EXPECT_NO_THROW(qlm::Logger::flush());
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(qlm::log::sinkFailures(), before + 5);
  size_t reports = 0;
  for (size_t at = console.find("a log sink failed"); at != std::string::npos;
       at = console.find("a log sink failed", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << console;

  fs::remove(blocked);
  fs::create_directory(blocked);
  QLM_LOG(error, "kept", 1);
  qlm::Logger::flush();
  qlm::Logger::destroy();
  EXPECT_NE(readAll(blocked + "/qlm.log").find("[kept][1]"), std::string::npos);
}

// Identical warning and error lines in a row are written once (the count
// of those left out follows with the next one after ten seconds); other
// lines, and every line below warning, are all written.
TEST(Logger, RepeatedWarningsAndErrorsAreCollapsed) {
  qlm_test::TempDir tmp;
  const std::string logFile = tmp.file("repeat.log");
  ASSERT_NO_FATAL_FAILURE(useCollapsingFile(tmp, logFile, ""));
  for (int i = 0; i < 5; ++i) {
    QLM_LOG(error, "link", "robot gone");
    QLM_LOG(warning, "link", "slow");
    QLM_LOG(info, "link", "status");
  }
  QLM_LOG(error, "link", "robot back");
  qlm::Logger::flush();
  qlm::Logger::destroy();
  const std::string text = readAll(logFile);
  const auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("error|[link][robot gone]\n"), 1u) << text;
  EXPECT_EQ(count("warning|[link][slow]\n"), 1u) << text;
  EXPECT_EQ(count("info|[link][status]\n"), 5u) << text;
  EXPECT_EQ(count("error|[link][robot back]\n"), 1u) << text;
}

// Through the file sink as log.cfg sets it up (with a short window): after
// the window, the next identical line is written with the count of those
// left out.
TEST(Logger, CollapsedLinesAreCountedInTheFileOnceTheWindowHasPassed) {
  qlm_test::TempDir tmp;
  const std::string logFile = tmp.file("count.log");
  ASSERT_NO_FATAL_FAILURE(useCollapsingFile(tmp, logFile, "RepeatWindow=1\n"));
  for (int i = 0; i < 3; ++i) QLM_LOG(error, "link", "robot gone");
  // The same line again until the window has passed on this clock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    QLM_LOG(error, "link", "robot gone");
    qlm::Logger::flush();
    text = readAll(logFile);
    if (text.find("[repeated ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  qlm::Logger::destroy();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex("error\\|\\[link\\]\\[robot gone\\]\n"
                                          "error\\|\\[link\\]\\[robot gone\\] \\[repeated ([0-9]+) times in the last "
                                          "[0-9]+ s\\]\n")))
      << text;
  EXPECT_GE(std::stoi(match[1].str()), 3);
}

// The severities no sink writes open no record at all (the settings'
// filters are asked once, when they are read), and what is written stays
// the same. A filter that reads an attribute changing from record to
// record leaves every record to the core, and so does a core without
// settings after destroy().
TEST(Logger, SeveritiesNoSinkWritesOpenNoRecord) {
  using qlm::log::mayOpen;
  using Level = boost::log::trivial::severity_level;
  struct Case {
    const char* sinkFilter;
    bool debugOpens;
    bool debugWritten;
  };
  const Case cases[] = {
      {"%Severity% >= warning", false, false},
      {"%Severity% = trace or %Severity% >= warning", false, false},
      {"%Severity% >= debug and %Channel% = core", true, true},
      {"%Severity% >= warning or %LineID% > 0", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinkFilter);
    qlm_test::TempDir tmp;
    const std::string logFile = tmp.file("gate.log");
    std::ofstream(tmp.file("log.cfg")) << "[Core]\nFilter=\"%Severity% >= trace\"\n\n"
                                       << "[Sinks.File]\nDestination=TextFile\nFileName=\"" << logFile
                                       << "\"\nAutoFlush=true\nFilter=\"" << c.sinkFilter
                                       << "\"\nFormat=\"%Severity%|%Message%\"\n";
    ASSERT_NO_THROW(qlm::Logger::initFromConfig(tmp.file("log.cfg")));
    EXPECT_EQ(mayOpen(Level::debug), c.debugOpens);
    EXPECT_TRUE(mayOpen(Level::error));
    QLM_LOG_TEXT(debug, "quiet");
    QLM_LOG_TEXT(error, "loud");
    qlm::Logger::flush();
    qlm::Logger::destroy();
    const std::string text = readAll(logFile);
    EXPECT_EQ(text.find("debug|[Text][quiet]") != std::string::npos, c.debugWritten) << text;
    EXPECT_NE(text.find("error|[Text][loud]"), std::string::npos) << text;
  }
  // No settings: a sink added by hand sees every severity again.
  EXPECT_TRUE(mayOpen(Level::trace));
  qlm_test::LogCapture capture;
  QLM_LOG_TEXT(trace, "after destroy");
  EXPECT_NE(capture.text().find("after destroy"), std::string::npos) << capture.text();
}
