// System figures from /proc: memory of the machine and of this process, and
// processor use of both, sampled once a second by a background monitor.
#pragma once

namespace qlm {
namespace utils {
namespace system {

class SysMonitor {
 public:
  // Starts the background sampling of processor use (once; later calls do
  // nothing). The thread lives until stop_monitor() or the process's end.
  static void start_monitor();
  static void stop_monitor();

  // Memory figures in kilobytes (0 when /proc cannot be read).
  static double totalSystemMemoryKB();        // MemTotal
  static double freeSystemMemoryKB();         // MemAvailable
  static double usedSystemMemoryKB();         // total minus available
  static double processPhysicalMemoryKB();    // VmRSS
  static double processMaxPhysicalMemoryKB(); // VmHWM
  static double processVirtualMemoryKB();     // VmSize
  static double processMaxVirtualMemoryKB();  // VmPeak

  // Processor use in percent of the whole machine over the last sample
  // interval (0 before the first sample or without a running monitor).
  static double processCpuPercent();
  static double systemCpuPercent();
};

}  // namespace system
}  // namespace utils
}  // namespace qlm
