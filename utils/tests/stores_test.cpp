// The small process-wide stores: options, properties, assets, system figures
// and the log back-up.
#include <gtest/gtest.h>

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/program_options.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "utils/assets.h"
#include "utils/config.h"
#include "utils/filesystem.h"
#include "utils/log_backup.h"
#include "utils/properties.h"
#include "utils/sys_monitor.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

TEST(Config, TypedGetFailsWhenAbsentOrOfAnotherType) {
  qlm::Config* config = qlm::Config::Instance();
  std::string text;
  // The instance is shared by the whole process, so this check only makes sense while nothing has
  // called init() yet.
  if (!config->initialized()) {
    EXPECT_FALSE(config->get("logConfig", text)) << "not initialised yet";
  }

  po::options_description options("Configuration");
  options.add_options()("simulation,s", po::value<bool>()->default_value(false), "")(
      "logConfig,l", po::value<std::string>()->default_value("./log.cfg"), "")(
      "plugin-path,p", po::value<std::vector<std::string>>()->composing(), "");
  // The first element stands for the program name, which the parser skips. The 7 passed below is
  // the length of this array and must change with it.
  const char* argv[] = {"qlm", "-s", "true", "-p", "a", "-p", "b"};
  po::variables_map map;
  po::store(po::parse_command_line(7, argv, options), map);
  po::notify(map);
  config->init(map);

  bool simulation = false;
  EXPECT_TRUE(config->get("simulation", simulation));
  EXPECT_TRUE(simulation);
  EXPECT_TRUE(config->get("logConfig", text));
  EXPECT_EQ(text, "./log.cfg");
  std::vector<std::string> paths;
  EXPECT_TRUE(config->get("plugin-path", paths));
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  // A known value makes it visible if a failing get() writes to its output.
  text = "kept";
  EXPECT_FALSE(config->get("simulation", text)) << "a bool is not a text";
  EXPECT_EQ(text, "kept");
  EXPECT_FALSE(config->get("userDataDir", text));
  EXPECT_TRUE(config->has("simulation"));
  EXPECT_FALSE(config->has("userDataDir"));
  // Both -p arguments end up in one map entry holding a vector, hence a count of 1 and not 2.
  EXPECT_EQ(config->getConfigMap().count("plugin-path"), 1u);
}

TEST(Properties, MergeIsDeepAndRejectsNonObjects) {
  auto* properties = qlm::utils::Properties::Instance();
  // The store is shared by the process, so it is emptied first; otherwise values set earlier could
  // mix into the merges.
  properties->set(nlohmann::json::object());
  std::string error;
  ASSERT_TRUE(properties->merge(nlohmann::json::parse(
      R"({"Message_Robot":{"properties":{"chargeOnly":{"type":"int32","value":-1}}}})"), error));
  // chargeOnly comes again with only a "value": -1 must become 5 while "type" from the first merge
  // survives. A shallow merge would lose "type".
  ASSERT_TRUE(properties->merge(nlohmann::json::parse(
      R"({"Message_Robot":{"properties":{"chargeNeed":{"type":"int32","value":20},
          "chargeOnly":{"value":5}}},"SimRobot":{"properties":{}}})"), error));
  nlohmann::json out;
  ASSERT_TRUE(properties->get("/Message_Robot/properties/chargeOnly", out));
  EXPECT_EQ(out, nlohmann::json::parse(R"({"type":"int32","value":5})"));
  EXPECT_TRUE(properties->get("/Message_Robot/properties/chargeNeed", out));
  EXPECT_TRUE(properties->get("/SimRobot", out));
  EXPECT_FALSE(properties->get("/Nothing", out));
  // A JSON pointer that isn't empty must begin with a slash; get() has to answer false here and
  // not let a parse exception out.
  EXPECT_FALSE(properties->get("no-leading-slash", out));

  // A full copy, so the comparison below notices even a partly applied merge.
  const nlohmann::json before = properties->get();
  EXPECT_FALSE(properties->merge(nlohmann::json::array({1}), error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(properties->get(), before);
}

TEST(Assets, AssetsFolderIsBesideTheProgram) {
  EXPECT_TRUE(qlm::Assets::Instance()->init());
  // On Linux this link leads to the running executable, so the expected folder doesn't depend on
  // the working directory.
  const std::string program = fs::canonical("/proc/self/exe").parent_path().string();
  EXPECT_EQ(qlm::Assets::Instance()->programDir(), program);
  EXPECT_EQ(qlm::Assets::Instance()->assetsDir(), program + "/assets");
}

TEST(SysMonitor, ReportsPlausibleFigures) {
  using qlm::utils::system::SysMonitor;
  EXPECT_GT(SysMonitor::totalSystemMemoryKB(), 0.0);
  EXPECT_GT(SysMonitor::freeSystemMemoryKB(), 0.0);
  EXPECT_LE(SysMonitor::freeSystemMemoryKB(), SysMonitor::totalSystemMemoryKB());
  // The figures are read one after another while memory use moves on, so the sum may be off by 5
  // %: with 16,000,000 KB in total, by 800,000 KB.
  EXPECT_NEAR(SysMonitor::usedSystemMemoryKB() + SysMonitor::freeSystemMemoryKB(), SysMonitor::totalSystemMemoryKB(),
              SysMonitor::totalSystemMemoryKB() * 0.05);
  EXPECT_GT(SysMonitor::processPhysicalMemoryKB(), 0.0);
  EXPECT_GE(SysMonitor::processMaxPhysicalMemoryKB(), SysMonitor::processPhysicalMemoryKB());
  EXPECT_GE(SysMonitor::processMaxVirtualMemoryKB(), SysMonitor::processVirtualMemoryKB());

  // Keep one thread busy until the monitor has taken a sample.
  SysMonitor::start_monitor();
  // The repeated start is deliberate; a single stop_monitor() follows below.
  SysMonitor::start_monitor();
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    // volatile keeps the compiler from removing the counting, which is what makes the CPU load.
    volatile unsigned long spin = 0;
    while (!stop) ++spin;
  });
  // The loop ends at the first positive figure; the deadline keeps the test from hanging if none
  // comes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (SysMonitor::processCpuPercent() <= 0.0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  // The thread uses stop by reference and must be joined before the scope ends, as destroying a
  // joinable std::thread terminates the program.
  busy.join();
  SysMonitor::stop_monitor();
  // Read after the stop, so the last sample has to remain available.
  EXPECT_GT(SysMonitor::processCpuPercent(), 0.0);
  EXPECT_LE(SysMonitor::processCpuPercent(), 100.0);
  EXPECT_GT(SysMonitor::systemCpuPercent(), 0.0);
  EXPECT_LE(SysMonitor::systemCpuPercent(), 100.0);
}

TEST(LogBackup, CompressesFinishedLogsAndKeepsTheNewest) {
  qlm_test::TempDir tmp;
  const std::string logDir = tmp.file("log");
  const std::string backupDir = tmp.file("ud/diagnosis/log");
  fs::create_directories(logDir);
  // One reference time for all files: their ages then depend on the given minutes alone, not on
  // the order or speed of writing.
  const auto now = fs::file_time_type::clock::now();
  auto writeLog = [&](const std::string& name, const std::string& text, std::chrono::minutes age) {
    // The temporary stream closes at the end of this statement, so no late write can replace the
    // time set next.
    std::ofstream(logDir + "/" + name) << text;
    fs::last_write_time(logDir + "/" + name, now - age);
  };
  writeLog("qlm_1.log", "oldest lines\n", std::chrono::minutes(120));
  writeLog("qlm_2.log", "recent but finished\n", std::chrono::minutes(1));
  writeLog("qlm_3.log", "current\n", std::chrono::minutes(0));  // the newest
  writeLog("notes.txt", "not a log\n", std::chrono::minutes(500));

  // The minimum age is in seconds: qlm_1.log is 7200 s old and passes 600, qlm_2.log is only 60 s
  // old. The result counts the files compressed.
  EXPECT_EQ(qlm::utils::log::backup::backupOnce(logDir, backupDir, 600, 1 << 20), 1);
  EXPECT_FALSE(fs::exists(logDir + "/qlm_1.log"));
  EXPECT_TRUE(fs::exists(logDir + "/qlm_2.log")) << "younger than the minimum age";
  EXPECT_TRUE(fs::exists(logDir + "/qlm_3.log")) << "the newest file may be open";
  EXPECT_TRUE(fs::exists(logDir + "/notes.txt"));

  gzFile in = gzopen((backupDir + "/qlm_1.log.gz").c_str(), "rb");
  ASSERT_NE(in, nullptr);
  char buffer[64] = {};
  // One byte less than the buffer is read, at most 63, which leaves a terminating zero.
  const int n = gzread(in, buffer, sizeof buffer - 1);
  gzclose(in);
  // gzread() returns -1 on an error; cast to size_t that would be a huge length, so it becomes an
  // empty string.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "oldest lines\n");

  // With age 0 the finished one goes too; a tiny limit prunes the archive.
  EXPECT_EQ(qlm::utils::log::backup::backupOnce(logDir, backupDir, 0, 1), 1);
  // qlm_2.log was counted as compressed, yet no archive remains: even the smallest gzip file is
  // larger than the limit of 1.
  std::vector<std::string> archives;
  qlm::utils::filesystem::filesInDirectory(archives, backupDir, "gz", false);
  EXPECT_TRUE(archives.empty());
  EXPECT_TRUE(fs::exists(logDir + "/qlm_3.log"));
}

TEST(Assets, ProfilesAreTheParsedJsonFilesOfTheProfilesFolderReadOnce) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path below assets/, content
    nlohmann::json expected;
  };
  const Case cases[] = {
      {"no profiles folder", {}, nlohmann::json::object()},
      {"JSON files by file name; other files, sub-folders and broken JSON left out",
       {{"profiles/maproperties.json", R"({"layers":[1,2]})"},
        {"profiles/list.json", "[true]"},
        {"profiles/broken.json", R"({"cut":)"},
        {"profiles/notes.txt", "{}"},
        {"profiles/sub/inner.json", "{}"}},
       nlohmann::json::parse(R"({"maproperties.json":{"layers":[1,2]},"list.json":[true]})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qlm_test::TempDir program;
    for (const auto& file : c.files) qlm_test::writeText(program.file("assets/" + file.first), file.second);
    qlm_test::LogCapture log;
    // Each case points the shared instance at its own temporary folder, and init() must drop the
    // profiles read for the case before.
    qlm::Assets::Instance()->init(program.path());
    EXPECT_EQ(qlm::Assets::Instance()->profiles(), c.expected);
    // Read once: a file added later shows only after the next init.
    qlm_test::writeText(program.file("assets/profiles/late.json"), "1");
    // In the first case late.json is the first file under profiles, so an empty result has to be
    // remembered too.
    EXPECT_EQ(qlm::Assets::Instance()->profiles(), c.expected);
    if (!c.files.empty()) {
      // Exactly one message after two profiles() calls: the broken file isn't parsed again by the
      // second.
      EXPECT_EQ(log.containing("broken.json").size(), 1u) << log.text();
    }
  }
  // Points the shared instance back to the real program folder, since the last temporary one is
  // gone by now.
  EXPECT_TRUE(qlm::Assets::Instance()->init());
}
