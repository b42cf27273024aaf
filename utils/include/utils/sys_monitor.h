// System figures: memory of the machine and of this process, and processor
// use of both, sampled once a second by a background monitor (the figures
// and the rule of processor use are those of machine.h).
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

  // Memory figures in kilobytes (0 when they cannot be read).
  static double totalSystemMemoryKB();
  static double freeSystemMemoryKB();          // available now
  static double usedSystemMemoryKB();          // total minus available
  static double processPhysicalMemoryKB();     // resident
  static double processMaxPhysicalMemoryKB();  // peak resident
  static double processVirtualMemoryKB();
  static double processMaxVirtualMemoryKB();

  // Processor use in percent of the whole machine over the last sample
  // interval (0 before the first sample or without a running monitor).
  static double processCpuPercent();
  static double systemCpuPercent();
};

}  // namespace system
}  // namespace utils
}  // namespace qlm
