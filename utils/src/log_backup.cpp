// Log back-up: finished log files are gzip-compressed into the user-data
// directory's diagnosis/log folder, which is kept below a size limit.
#include "utils/log_backup.h"

#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "stoppable_thread.h"
#include "utils/filesystem.h"
#include "utils/logger/logger.h"

namespace fs = std::filesystem;

namespace qlm {
namespace utils {
namespace log {
namespace backup {

namespace {
constexpr const char* kLogDir = "./log";
constexpr const char* kBackupSubDir = "diagnosis/log";
// A file other than the newest is closed: it is taken as soon as the sink
// has moved on (a few seconds, so that a rotation in progress is left
// alone), so that a fast-writing log folder that the file sink keeps
// below its size limit does not lose closed files before they are saved.
constexpr int64_t kMinAgeSeconds = 5;
constexpr std::uintmax_t kMaxBackupBytes = 1024ull * 1024ull * 1024ull;
constexpr auto kInterval = std::chrono::seconds(30);
constexpr int kMaxPrunes = 10000;

// Compresses source into target (written under a temporary name first, so a
// failed pass never leaves a half archive under the final name).
bool gzipFile(const fs::path& source, const fs::path& target, std::string& error) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    error = "cannot open " + source.string();
    return false;
  }
  const fs::path temp = target.string() + ".part";
  gzFile out = gzopen(temp.c_str(), "wb");
  if (!out) {
    error = "cannot create " + temp.string();
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool ok = true;
  while (ok && in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n > 0 && gzwrite(out, buffer.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
  }
  if (in.bad()) ok = false;
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) fs::rename(temp, target, ec);
  if (!ok || ec) {
    fs::remove(temp, ec);
    error = "cannot write " + target.string();
    return false;
  }
  return true;
}

StoppableThread& worker() {
  // Never destroyed: the back-up thread may still run while the process exits.
  static StoppableThread* w = new StoppableThread();
  return *w;
}

void backupLoop() {
  StoppableThread& w = worker();
  while (!w.stopRequested()) {
    try {
      const std::string backupDir = filesystem::FileSystem::instance()->qlmUserDataDir() + kBackupSubDir;
      backupOnce(kLogDir, backupDir, kMinAgeSeconds, kMaxBackupBytes);
    } catch (const std::exception& e) {
      QLM_LOG(error, "LogBackup", "pass failed", e.what());
    } catch (...) {
      QLM_LOG(error, "LogBackup", "pass failed", "unknown exception");
    }
    w.waitForStop(kInterval);
  }
}
}  // namespace

int backupOnce(const std::string& logDir, const std::string& backupDir, int64_t minAgeSeconds,
               std::uintmax_t maxBytes) {
  std::vector<std::string> logs;
  filesystem::filesInDirectory(logs, logDir, "log", false);
  if (logs.size() < 2) return 0;  // the only file is the one being written
  // The newest file may still be open in a sink: never touch it.
  std::error_code ec;
  size_t newest = 0;
  for (size_t i = 1; i < logs.size(); ++i) {
    if (fs::last_write_time(logs[i], ec) > fs::last_write_time(logs[newest], ec)) newest = i;
  }
  if (!filesystem::checkAndInitDir(backupDir)) {
    QLM_LOG(error, "LogBackup", "cannot create folder", backupDir);
    return 0;
  }
  const auto now = fs::file_time_type::clock::now();
  int done = 0;
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i == newest) continue;
    const auto written = fs::last_write_time(logs[i], ec);
    if (ec || now - written < std::chrono::seconds(minAgeSeconds)) continue;
    const fs::path source(logs[i]);
    const fs::path target = fs::path(backupDir) / (source.filename().string() + ".gz");
    std::string error;
    if (!gzipFile(source, target, error)) {
      QLM_LOG(error, "LogBackup", "backup failed", source.string(), error);
      continue;
    }
    fs::remove(source, ec);
    ++done;
  }
  // Keep the back-up folder below its limit, oldest archives first.
  for (int i = 0; i < kMaxPrunes; ++i) {
    std::uintmax_t size = 0;
    if (!filesystem::directorySize(backupDir, size, ec) || size <= maxBytes) break;
    if (!filesystem::deleteOldestWriteFileInDirectory(backupDir, "gz", ec)) break;
  }
  return done;
}

void start_backup() { worker().start(backupLoop); }

void stop_backup() { worker().stop(); }

}  // namespace backup
}  // namespace log
}  // namespace utils
}  // namespace qlm
