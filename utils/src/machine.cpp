// Figures and texts of the machine and the process (see machine.h).
#include "utils/machine.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace qlm {
namespace utils {
namespace machine {

namespace {

constexpr size_t kProcBytes = 8192;

// Reads a whole /proc file into `buffer` (zero-terminated); its length, 0
// when it cannot be read. Safe in a signal handler.
size_t readProcFile(const char* path, char* buffer, size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  while (used + 1 < size) {
    const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buffer[used] = '\0';
  return used;
}

// The number after "<key>:" at the start of a line of `text` (the kB
// figures of /proc); 0 when there is none. Safe in a signal handler.
uint64_t kbField(const char* text, const char* key) {
  const size_t keyLength = std::strlen(key);
  for (const char* p = text; *p;) {
    if (std::strncmp(p, key, keyLength) == 0 && p[keyLength] == ':') {
      p += keyLength + 1;
      while (*p == ' ' || *p == '\t') ++p;
      uint64_t value = 0;
      while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint64_t>(*p++ - '0');
      return value;
    }
    while (*p && *p != '\n') ++p;
    if (*p) ++p;
  }
  return 0;
}

// Reads the first line of a file into a zeroed 1024-byte buffer.
bool readFirstLine(const char* path, char (&line)[1024]) {
  std::memset(line, 0, sizeof(line));
  FILE* file = std::fopen(path, "r");
  if (!file) return false;
  const bool ok = std::fgets(line, sizeof(line), file) != nullptr;
  std::fclose(file);
  return ok;
}

// The user, nice, system and idle ticks of the first line of a file of
// /proc/stat's form; false when it cannot be read (fields that do not parse
// stay 0).
bool readCpuLine(const char* statPath, long (&ticks)[4]) {
  char line[1024];
  if (!readFirstLine(statPath, line)) return false;
  char label[1024] = {0};
  std::sscanf(line, "%1023s %ld %ld %ld %ld", label, &ticks[0], &ticks[1], &ticks[2], &ticks[3]);
  return true;
}

// The value of a "key=value" line of an os-release file, without quotes.
std::string releaseField(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::string();
}

}  // namespace

MemoryFigures readMemory() {
  MemoryFigures figures;
  char text[kProcBytes];
  if (readProcFile("/proc/meminfo", text, sizeof text)) {
    figures.totalKB = kbField(text, "MemTotal");
    figures.availableKB = kbField(text, "MemAvailable");
    figures.commitLimitKB = kbField(text, "CommitLimit");
  }
  if (readProcFile("/proc/self/status", text, sizeof text)) {
    figures.residentKB = kbField(text, "VmRSS");
    figures.peakResidentKB = kbField(text, "VmHWM");
    figures.virtualKB = kbField(text, "VmSize");
    figures.peakVirtualKB = kbField(text, "VmPeak");
  }
  return figures;
}

uint32_t readSystemTotalTime(const char* statPath) {
  long ticks[4] = {0, 0, 0, 0};
  if (!readCpuLine(statPath, ticks)) return 0;
  return static_cast<uint32_t>(ticks[0] + ticks[1] + ticks[2] + ticks[3]);
}

uint32_t readSystemIdleTime(const char* statPath) {
  long ticks[4] = {0, 0, 0, 0};
  if (!readCpuLine(statPath, ticks)) return 0;
  return static_cast<uint32_t>(ticks[3]);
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

CpuTicks readCpuTicks() {
  CpuTicks ticks;
  ticks.total = readSystemTotalTime();
  ticks.process = readProcessCpuTime();
  ticks.idle = readSystemIdleTime();
  return ticks;
}

CpuUsage cpuUsageBetween(const CpuTicks& first, const CpuTicks& second) {
  CpuUsage usage;
  const uint32_t span = second.total - first.total;
  if (span == 0) return usage;
  const uint32_t process = (second.process - first.process) * 10000u / span;
  const uint32_t system = ((second.total - second.idle) - first.total + first.idle) * 10000u / span;
  usage.process = static_cast<float>(static_cast<int32_t>(process)) / 100.0f;
  usage.system = static_cast<float>(static_cast<int32_t>(system)) / 100.0f;
  return usage;
}

CpuUsage sampleCpuUsage(std::chrono::milliseconds span) {
  const CpuTicks first = readCpuTicks();
  std::this_thread::sleep_for(span);
  return cpuUsageBetween(first, readCpuTicks());
}

std::string programPath() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

std::string programDir() {
  const std::string exe = programPath();
  const size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string osRelease() { return releaseField("/etc/os-release", "PRETTY_NAME"); }

std::string processorName() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) != 0 && line.rfind("Hardware", 0) != 0) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return std::string();
}

std::string kernelText() {
  struct utsname name {};
  if (::uname(&name) != 0) return std::string();
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
}

}  // namespace machine
}  // namespace utils
}  // namespace qlm
