// The heartbeat: after the start scripts the host's main thread waits on a
// task that, every 6 seconds, writes at debug level the version, memory and
// processor figures, the counts and lists of raised fatals, errors, warnings
// and notices, and the robot information record.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "system_figures.h"

namespace qlm {
namespace host {

// One pass of the heartbeat's lines with the given processor figures.
void writeHeartbeat(const utils::machine::CpuUsage& cpu);

// The list text of one table: a compact JSON array with one object per code
// in ascending order, {"<code>": "<time text of when it was last raised>"}.
std::string codeListText(const std::map<uint16_t, std::chrono::system_clock::time_point>& codes);

// The same for one of the error table's maps (fatals(), errors(), ...).
template <typename Map>
std::string codeListTextOf(const Map& table) {
  std::map<uint16_t, std::chrono::system_clock::time_point> codes;
  for (const auto& entry : table) codes[entry.first] = entry.second.getTimePoint();
  return codeListText(codes);
}

}  // namespace host
}  // namespace qlm
