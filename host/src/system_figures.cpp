// Texts of the host's figures (see system_figures.h).
#include "system_figures.h"

#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>

namespace qlm {
namespace host {

// Turns times, plain numbers and kilobyte counts into the texts that get logged. The time is built
// from whole seconds through localtime_r, with the rest of the milliseconds appended as a plain
// number, so 1250 ms after a full minute ends in 01.250. The memory lines go through megabytes to
// formatNumber, which decides their digits.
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
  // The stream's default keeps six significant digits: 1234.5678 becomes 1234.57, and 1234567
  // becomes 1.23457e+06.
  out << value;
  return out.str();
}

std::string gigabytes(uint64_t kb) { return formatNumber(static_cast<double>(kb) / 1024 / 1024); }

std::string megabytes(uint64_t kb) { return formatNumber(static_cast<double>(kb) / 1024); }

std::vector<std::string> processMemoryLines(const utils::machine::MemoryFigures& memory) {
  return {"Quelmar physical memory usage: " + megabytes(memory.residentKB) + " MB",
          "Quelmar virtual memory usage: " + megabytes(memory.virtualKB) + " MB",
          "Quelmar Max physical memory usage: " + megabytes(memory.peakResidentKB) + " MB",
          "Quelmar Max virtual memory usage: " + megabytes(memory.peakVirtualKB) + " MB"};
}

}  // namespace host
}  // namespace qlm
