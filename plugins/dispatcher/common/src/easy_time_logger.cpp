// EasyTimeLogger: marks and loop statistics of one scheduler cycle.
#include "easy_time_logger.h"

#include <algorithm>

#include "stopwatch.h"
#include "utils/logger/logger.h"

namespace {

const char* const kTag = "EasyTimeLogger";
constexpr int64_t kLogFromMs = 100;

}  // namespace

EasyTimeLogger::EasyTimeLogger(const std::string& loggerName) : name(loggerName), start(steadyNowNs()) {}

void EasyTimeLogger::mark(const std::string& label) { marks.emplace_back(label, steadyNowNs()); }

void EasyTimeLogger::loopMark(const std::string& loop) { loops[loop].push_back(steadyNowNs()); }

void EasyTimeLogger::log() {
  const int64_t now = steadyNowNs();
  const int64_t total = wholeMilliseconds(start, now);
  // A cycle under 100 ms logs nothing, loop statistics included; one of exactly 100 ms is logged.
  if (total < kLogFromMs) return;
  std::string text;
  int64_t previous = start;
  for (const auto& m : marks) {
    // Each mark shows the time since the mark before it, the first since construction. Fractions
    // drop per step: marks at 1.6 ms and 3.2 ms print 1 and 1.
    text += m.first + "|" + std::to_string(wholeMilliseconds(previous, m.second)) + "|";
    previous = m.second;
  }
  // Measures the text building above, which the total leaves out because it ends at now.
  text += "log|" + std::to_string(wholeMilliseconds(now, steadyNowNs())) + "|total|" + std::to_string(total);
  QLM_LOG(debug, kTag, name, text);
  for (const auto& loop : loops) {
    const std::vector<int64_t>& times = loop.second;
    // One mark makes no step; skipping it keeps times[1] in range and count above zero.
    if (times.size() < 2) continue;
    int64_t minMs = wholeMilliseconds(times[0], times[1]);
    int64_t maxMs = minMs;
    for (size_t i = 2; i < times.size(); ++i) {
      const int64_t step = wholeMilliseconds(times[i - 1], times[i]);
      minMs = std::min(minMs, step);
      maxMs = std::max(maxMs, step);
    }
    const int64_t loopTotal = wholeMilliseconds(times.front(), times.back());
    const int64_t count = static_cast<int64_t>(times.size()) - 1;
    // Marks at 0, 10 and 25 ms give min 10, max 15, avg 12 (25 / 2), cnt 2, total 25.
    QLM_LOG(debug, kTag, name, loop.first, "min", minMs, "max", maxMs, "avg", loopTotal / count, "cnt", count,
            "total", loopTotal);
  }
}
