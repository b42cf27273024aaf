// System figures (see system_figures.h).
#include "system_figures.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <thread>

#include "utils/sys_monitor.h"

namespace qlm {
namespace host {

using Monitor = qlm::utils::system::SysMonitor;

double freeSystemMemoryKB() { return Monitor::freeSystemMemoryKB(); }
double usedSystemMemoryKB() { return Monitor::usedSystemMemoryKB(); }
double totalSystemMemoryKB() { return Monitor::totalSystemMemoryKB(); }
double processPhysicalMemoryKB() { return Monitor::processPhysicalMemoryKB(); }
double processMaxPhysicalMemoryKB() { return Monitor::processMaxPhysicalMemoryKB(); }
double processVirtualMemoryKB() { return Monitor::processVirtualMemoryKB(); }
double processMaxVirtualMemoryKB() { return Monitor::processMaxVirtualMemoryKB(); }

namespace {

// Reads the first line of a file into a zeroed 1024-byte buffer.
bool readFirstLine(const char* path, char (&line)[1024]) {
  std::memset(line, 0, sizeof(line));
  FILE* file = std::fopen(path, "r");
  if (!file) return false;
  const bool ok = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  return ok;
}

}  // namespace

uint32_t readSystemTotalTime(const char* statPath) {
  char line[1024];
  if (!readFirstLine(statPath, line)) return 0;
  char label[1024] = {0};
  long user = 0, nice = 0, system = 0, idle = 0;
  std::sscanf(line, "%1023s %ld %ld %ld %ld", label, &user, &nice, &system, &idle);
  return static_cast<uint32_t>(user + nice + system + idle);
}

uint32_t readSystemIdleTime(const char* statPath) {
  char line[1024];
  if (!readFirstLine(statPath, line)) return 0;
  char label[1024] = {0};
  long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  std::sscanf(line, "%1023s %ld %ld %ld %ld %ld %ld %ld", label, &user, &nice, &system, &idle, &iowait, &irq,
              &softirq);
  return static_cast<uint32_t>(idle);
}

uint32_t readProcessCpuTime(const char* selfStatPath) {
  char line[1024];
  if (!readFirstLine(selfStatPath, line)) return 0;
  // Field 2, the program name in parentheses, may itself hold blanks and
  // parentheses: count from the last ')'. Field 14 starts after the 12th
  // blank behind it.
  const char* p = std::strrchr(line, ')');
  if (!p) return 0;
  for (int blanks = 0; blanks < 12 && *p; ++p) {
    if (*p == ' ') ++blanks;
  }
  long utime = 0, stime = 0, cutime = 0, cstime = 0;
  std::sscanf(p, "%ld %ld %ld %ld", &utime, &stime, &cutime, &cstime);
  return static_cast<uint32_t>(utime + stime + cutime + cstime);
}

uint32_t readSystemTotalTime() { return readSystemTotalTime("/proc/stat"); }
uint32_t readSystemIdleTime() { return readSystemIdleTime("/proc/stat"); }
uint32_t readProcessCpuTime() { return readProcessCpuTime("/proc/self/stat"); }

CpuUsage cpuUsageBetween(uint32_t t1, uint32_t p1, uint32_t i1, uint32_t t2, uint32_t p2, uint32_t i2) {
  CpuUsage usage;
  const uint32_t d = t2 - t1;
  if (d == 0) return usage;
  const uint32_t process = (p2 - p1) * 10000u / d;
  const uint32_t system = ((t2 - i2) - t1 + i1) * 10000u / d;
  usage.process = static_cast<float>(static_cast<int32_t>(process)) / 100.0f;
  usage.system = static_cast<float>(static_cast<int32_t>(system)) / 100.0f;
  return usage;
}

CpuUsage sampleCpuUsage() {
  const uint32_t t1 = readSystemTotalTime(), p1 = readProcessCpuTime(), i1 = readSystemIdleTime();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const uint32_t t2 = readSystemTotalTime(), p2 = readProcessCpuTime(), i2 = readSystemIdleTime();
  return cpuUsageBetween(t1, p1, i1, t2, p2, i2);
}

std::string formatTimePoint(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  const time_t seconds = static_cast<time_t>(duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count());
  struct tm local {};
  localtime_r(&seconds, &local);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&local, "%F ") << std::put_time(&local, "%T.");
  out << duration_cast<milliseconds>(tp.time_since_epoch()).count() % 1000;
  return out.str();
}

std::string formatNumber(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace host
}  // namespace qlm
