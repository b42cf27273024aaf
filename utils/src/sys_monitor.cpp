// System figures read from /proc/meminfo, /proc/self/status, /proc/stat and
// /proc/self/stat; processor use is sampled once a second by one thread.
#include "utils/sys_monitor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "stoppable_thread.h"
#include "utils/logger/logger.h"

namespace qlm {
namespace utils {
namespace system {

namespace {

// The value in kB of a "Name:   1234 kB" line of a /proc status file.
double readKbField(const char* file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':') {
      std::istringstream fields(line.substr(name.size() + 1));
      uint64_t value = 0;
      if (fields >> value) return static_cast<double>(value);
      return 0.0;
    }
  }
  return 0.0;
}

struct CpuTicks {
  uint64_t total = 0;  // all ticks of the machine
  uint64_t idle = 0;   // idle and iowait ticks
  uint64_t process = 0;
  bool valid = false;
};

CpuTicks readTicks() {
  CpuTicks t;
  std::ifstream stat("/proc/stat");
  std::string label;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  if (!(stat >> label >> user >> nice >> system >> idle) || label != "cpu") return t;
  stat >> iowait >> irq >> softirq >> steal;  // older kernels may lack some
  t.total = user + nice + system + idle + iowait + irq + softirq + steal;
  t.idle = idle + iowait;
  std::ifstream self("/proc/self/stat");
  std::string line;
  if (!std::getline(self, line)) return t;
  // The command name (field 2) may hold blanks: count fields after its ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return t;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  t.process = utime + stime;
  t.valid = true;
  return t;
}

struct MonitorState {
  StoppableThread worker;
  std::atomic<double> processCpu{0.0};
  std::atomic<double> systemCpu{0.0};
};

MonitorState& state() {
  // Never destroyed: the monitor thread may still run while the process exits.
  static MonitorState* s = new MonitorState();
  return *s;
}

void monitorLoop() {
  MonitorState& s = state();
  try {
    CpuTicks last = readTicks();
    while (!s.worker.waitForStop(std::chrono::seconds(1))) {
      const CpuTicks now = readTicks();
      if (now.valid && last.valid && now.total > last.total) {
        const double span = static_cast<double>(now.total - last.total);
        const double busy = span - static_cast<double>(now.idle - last.idle);
        s.systemCpu = 100.0 * busy / span;
        s.processCpu = 100.0 * static_cast<double>(now.process - last.process) / span;
      }
      last = now;
    }
  } catch (const std::exception& e) {
    QLM_LOG(error, "SysMonitor", "monitor ended", e.what());
  } catch (...) {
    QLM_LOG(error, "SysMonitor", "monitor ended", "unknown exception");
  }
}

}  // namespace

void SysMonitor::start_monitor() { state().worker.start(monitorLoop); }

void SysMonitor::stop_monitor() { state().worker.stop(); }

double SysMonitor::totalSystemMemoryKB() { return readKbField("/proc/meminfo", "MemTotal"); }
double SysMonitor::freeSystemMemoryKB() { return readKbField("/proc/meminfo", "MemAvailable"); }
double SysMonitor::usedSystemMemoryKB() {
  const double total = totalSystemMemoryKB();
  const double available = freeSystemMemoryKB();
  return total > available ? total - available : 0.0;
}
double SysMonitor::processPhysicalMemoryKB() { return readKbField("/proc/self/status", "VmRSS"); }
double SysMonitor::processMaxPhysicalMemoryKB() { return readKbField("/proc/self/status", "VmHWM"); }
double SysMonitor::processVirtualMemoryKB() { return readKbField("/proc/self/status", "VmSize"); }
double SysMonitor::processMaxVirtualMemoryKB() { return readKbField("/proc/self/status", "VmPeak"); }
double SysMonitor::processCpuPercent() { return state().processCpu.load(); }
double SysMonitor::systemCpuPercent() { return state().systemCpu.load(); }

}  // namespace system
}  // namespace utils
}  // namespace qlm
