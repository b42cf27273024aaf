// The system monitor: processor use sampled once a second by one thread;
// every figure is read through the machine interface (machine.h).
#include "utils/sys_monitor.h"

#include <atomic>
#include <chrono>

#include "stoppable_thread.h"
#include "utils/logger/logger.h"
#include "utils/machine.h"

namespace qlm {
namespace utils {
namespace system {

namespace {

// Samples processor ticks on one background thread and leaves two percentages in atomics, which
// the getters read without a lock. The memory getters do not depend on that thread: each reads the
// machine afresh on the caller's thread.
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
    // The first sample is only a baseline, so no figure is published until about a second later.
    machine::CpuTicks last = machine::readCpuTicks();
    // The wait is both the sampling pace and the stop check, so a stop request need not sit out
    // the second.
    while (!s.worker.waitForStop(std::chrono::seconds(1))) {
      const machine::CpuTicks now = machine::readCpuTicks();
      // Equal totals mean no tick has passed to measure over; the previous figures stay.
      if (now.total != last.total) {
        const machine::CpuUsage usage = machine::cpuUsageBetween(last, now);
        s.systemCpu = usage.system;
        s.processCpu = usage.process;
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

// Returns once the loop has ended. The last percentages remain readable and are not reset to zero.
void SysMonitor::stop_monitor() { state().worker.stop(); }

// Each getter takes its own reading, so total, free and used fetched in turn may not add up
// exactly.
double SysMonitor::totalSystemMemoryKB() { return static_cast<double>(machine::readMemory().totalKB); }
double SysMonitor::freeSystemMemoryKB() { return static_cast<double>(machine::readMemory().availableKB); }
double SysMonitor::usedSystemMemoryKB() { return static_cast<double>(machine::readMemory().usedKB()); }
double SysMonitor::processPhysicalMemoryKB() { return static_cast<double>(machine::readMemory().residentKB); }
double SysMonitor::processMaxPhysicalMemoryKB() { return static_cast<double>(machine::readMemory().peakResidentKB); }
double SysMonitor::processVirtualMemoryKB() { return static_cast<double>(machine::readMemory().virtualKB); }
double SysMonitor::processMaxVirtualMemoryKB() { return static_cast<double>(machine::readMemory().peakVirtualKB); }
// 0 until the monitor has published a first figure.
double SysMonitor::processCpuPercent() { return state().processCpu.load(); }
double SysMonitor::systemCpuPercent() { return state().systemCpu.load(); }

}  // namespace system
}  // namespace utils
}  // namespace qlm
