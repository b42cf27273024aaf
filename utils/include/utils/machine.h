// What the process reads about the machine it runs on and about itself:
// memory figures, processor time, the program's path, the processor and the
// operating system. The one place that reads /proc and /etc/os-release; the
// host's start-up, heartbeat and crash report and the system monitor use it.
//
// readMemory uses only open, read and close on a buffer of its own (no
// allocation, no locks), so a signal handler may call it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qlm {
namespace utils {
namespace machine {

// Memory figures in kilobytes; a figure whose source cannot be read is 0.
struct MemoryFigures {
  uint64_t totalKB = 0;        // /proc/meminfo MemTotal
  uint64_t availableKB = 0;    // MemAvailable: physical memory available now
  uint64_t commitLimitKB = 0;  // CommitLimit
  uint64_t residentKB = 0;     // /proc/self/status VmRSS (stands for the working set)
  uint64_t peakResidentKB = 0; // VmHWM (the peak working set)
  uint64_t virtualKB = 0;      // VmSize (the private bytes)
  uint64_t peakVirtualKB = 0;  // VmPeak (the peak page-file usage)
  uint64_t usedKB() const { return totalKB > availableKB ? totalKB - availableKB : 0; }
};
MemoryFigures readMemory();

// Tick counters as unsigned 32-bit values (0 when the source cannot be
// read): user + nice + system + idle of the first line of /proc/stat, its
// idle ticks, and the user, system and children's times of /proc/self/stat
// (fields 14 to 17, counted after the program name's closing parenthesis).
uint32_t readSystemTotalTime(const char* statPath = "/proc/stat");
uint32_t readSystemIdleTime(const char* statPath = "/proc/stat");
uint32_t readProcessCpuTime(const char* selfStatPath = "/proc/self/stat");

// Processor use in percent of the whole machine (all processors), with two
// decimals of resolution.
struct CpuUsage {
  float process = 0.0f;
  float system = 0.0f;
};
// One reading of the three tick counters.
struct CpuTicks {
  uint32_t total = 0;
  uint32_t process = 0;
  uint32_t idle = 0;
};
CpuTicks readCpuTicks();
// The use between two readings (unsigned 32-bit arithmetic, wrapping; both
// 0 when no tick passed).
CpuUsage cpuUsageBetween(const CpuTicks& first, const CpuTicks& second);
// Reads the counters twice, `span` apart.
CpuUsage sampleCpuUsage(std::chrono::milliseconds span = std::chrono::milliseconds(100));

// The running program's full path, and its folder ("/" for a program in
// the root); empty when /proc/self/exe cannot be read.
std::string programPath();
std::string programDir();
// The operating system's name (PRETTY_NAME of /etc/os-release) and the
// processor's ("model name" of /proc/cpuinfo); empty when unknown.
std::string osRelease();
std::string processorName();
// The kernel: "<sysname> <release> <version> <machine>"; empty when unknown.
std::string kernelText();

}  // namespace machine
}  // namespace utils
}  // namespace qlm
