// System figures of the host: memory of the machine and of the process,
// processor use sampled over 100 ms, and the time text of the heartbeat.
//
// What each figure measures on Linux (the utils system monitor reads them):
//   freeSystemMemoryKB          /proc/meminfo MemAvailable (memory available now)
//   usedSystemMemoryKB          MemTotal minus MemAvailable
//   totalSystemMemoryKB         /proc/meminfo MemTotal
//   processPhysicalMemoryKB     /proc/self/status VmRSS (stands for the working set)
//   processMaxPhysicalMemoryKB  VmHWM (stands for the peak working set)
//   processVirtualMemoryKB      VmSize (stands for the private bytes)
//   processMaxVirtualMemoryKB   VmPeak (stands for the peak page-file usage)
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qlm {
namespace host {

double freeSystemMemoryKB();
double usedSystemMemoryKB();
double totalSystemMemoryKB();
double processPhysicalMemoryKB();
double processMaxPhysicalMemoryKB();
double processVirtualMemoryKB();
double processMaxVirtualMemoryKB();

// Processor use in percent of the whole machine (all processors).
struct CpuUsage {
  float process = 0.0f;
  float system = 0.0f;
};

// Samples the tick counters twice, 100 ms apart.
CpuUsage sampleCpuUsage();
// The same computation on two given samples (unsigned 32-bit, wrapping).
CpuUsage cpuUsageBetween(uint32_t total1, uint32_t process1, uint32_t idle1, uint32_t total2, uint32_t process2,
                         uint32_t idle2);

// Tick counters (0 when the source cannot be read): user+nice+system+idle of
// the first line of /proc/stat, its idle ticks, and the user, system and
// children's times of /proc/self/stat.
uint32_t readSystemTotalTime();
uint32_t readSystemIdleTime();
uint32_t readProcessCpuTime();
// The same readers on a given file (for tests and other sources).
uint32_t readSystemTotalTime(const char* statPath);
uint32_t readSystemIdleTime(const char* statPath);
uint32_t readProcessCpuTime(const char* selfStatPath);

// "YYYY-MM-DD HH:MM:SS.<ms>" in local time, milliseconds without leading
// zeros ("...:03.7" for 7 ms).
std::string formatTimePoint(std::chrono::system_clock::time_point tp);

// A number as the log stream writes it by default.
std::string formatNumber(double value);

}  // namespace host
}  // namespace qlm
