// The device proxy's step timer (see time_logger.h).
#include "time_logger.h"

#include <algorithm>
#include <chrono>

#include "utils/logger/logger.h"

namespace proxy {

namespace {
constexpr const char* kTag = "EasyTimeLogger";
}  // namespace

int64_t TimeLogger::steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TimeLogger::TimeLogger(std::string name, Clock clock)
    : name_(std::move(name)), clock_(clock ? clock : &TimeLogger::steadyNowNs), start_(clock_()) {}

void TimeLogger::step(const std::string& name) { steps_.emplace_back(name, clock_()); }

void TimeLogger::log() const {
  const int64_t t0 = clock_();
  const int64_t total = toMs(t0 - start_);
  if (total < kMinLoggedMs) return;

  // Each step's figure is the time since the step before it (the first
  // since the logger was made).
  std::string line;
  int64_t previous = start_;
  for (const auto& s : steps_) {
    line += s.first + "|" + std::to_string(toMs(s.second - previous)) + "|";
    previous = s.second;
  }
  line += "log|" + std::to_string(toMs(clock_() - t0)) + "|total|" + std::to_string(total);
  QLM_LOG(debug, kTag, name_, line);

  for (const auto& s : stats_) {
    const std::vector<int64_t>& durations = s.second;
    if (durations.empty()) continue;
    const auto [min, max] = std::minmax_element(durations.begin(), durations.end());
    int64_t sum = 0;
    for (int64_t d : durations) sum += d;
    const int64_t count = static_cast<int64_t>(durations.size());
    QLM_LOG(debug, kTag, name_, s.first, "min", *min, "max", *max, "avg", sum / count, "cnt", count, "total", sum);
  }
}

TimeLogger::Scope::Scope(TimeLogger& logger, std::string label)
    : logger_(logger), start_(logger.clock_()), label_(std::move(label)) {}

TimeLogger::Scope::~Scope() {
  try {
    logger_.stats_[label_].push_back(toMs(logger_.clock_() - start_));
  } catch (...) {
    // Out of memory for one duration: the statistics miss it.
  }
}

}  // namespace proxy
