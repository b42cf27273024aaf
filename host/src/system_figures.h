// Texts of the host's figures: the time text of the heartbeat and numbers
// as the log writes them. The figures themselves come from the machine
// interface of utils (utils/machine.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/machine.h"

namespace qlm {
namespace host {

// "YYYY-MM-DD HH:MM:SS.<ms>" in local time, milliseconds without leading
// zeros ("...:03.7" for 7 ms).
std::string formatTimePoint(std::chrono::system_clock::time_point tp);

// A number as the log stream writes it by default.
std::string formatNumber(double value);

// Kilobytes as gigabytes or megabytes in that form ("1.5" for 1572864 kB).
std::string gigabytes(uint64_t kb);
std::string megabytes(uint64_t kb);

// The four lines of the process's memory in megabytes, as the heartbeat and
// the exit routine write them: "Quelmar physical memory usage: <n> MB",
// then virtual, max physical and max virtual.
std::vector<std::string> processMemoryLines(const utils::machine::MemoryFigures& memory);

}  // namespace host
}  // namespace qlm
