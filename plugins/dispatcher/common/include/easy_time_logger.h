// EasyTimeLogger: the step timer of one scheduler cycle. It keeps marks
// (labelled points in time) and loops (a label marked on every turn of a
// loop) and, when the cycle took 100 ms or more, logs how long each step and
// each loop took. Times come from the dispatcher's steady clock
// (stopwatch.h).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class EasyTimeLogger {
 public:
  explicit EasyTimeLogger(const std::string& name);

  // Appends {label, now} to the marks.
  void mark(const std::string& label);
  // Appends now to the times of loop `loop`.
  void loopMark(const std::string& loop);
  // Below 100 ms since construction: nothing. Otherwise one debug line with
  // the steps ("[EasyTimeLogger][name|label|ms|...|log|ms|total|ms]") and one
  // per loop marked at least twice (min, max, avg, cnt, total).
  void log();

  std::string name;
  int64_t start;  // steady-clock nanoseconds
  std::vector<std::pair<std::string, int64_t>> marks;
  std::unordered_map<std::string, std::vector<int64_t>> loops;
};
