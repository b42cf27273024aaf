// proxy::TimeLogger: the device proxy's step timer. A logger lives on the
// stack of the function it times, collects named steps and the durations of
// labelled scopes, and log() writes them under the tag "EasyTimeLogger" when
// 100 ms or more passed since the logger was made; faster passes leave no
// trace. Building text waits until that test has passed, so a fast pass
// costs only clock readings and list appends.
//
//   [EasyTimeLogger][statsUpdateLoop|connect|12|loop|118|log|0|total|130]
//   [EasyTimeLogger][loop|door|min|8|max|15|avg|10|cnt|4|total|40]
//
// One thread only: a logger and its scopes are local objects of the timed
// function.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace proxy {

class TimeLogger {
 public:
  // Monotonic clock in nanoseconds; tests hand in a clock of their own.
  using Clock = int64_t (*)();
  static int64_t steadyNowNs();

  // Passes shorter than this write nothing.
  static constexpr int64_t kMinLoggedMs = 100;

  // Times the enclosing block and adds its duration to the logger's list
  // for `label` when it ends. The logger must outlive the scope.
  class Scope {
   public:
    Scope(TimeLogger& logger, std::string label);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TimeLogger& logger_;
    int64_t start_;
    std::string label_;
  };

  explicit TimeLogger(std::string name, Clock clock = &TimeLogger::steadyNowNs);
  TimeLogger(const TimeLogger&) = delete;
  TimeLogger& operator=(const TimeLogger&) = delete;

  // Notes the end of step `name` (its time counts from the previous step).
  void step(const std::string& name);
  // Writes the step line and one line per scope label, or nothing when the
  // pass took less than kMinLoggedMs. Changes nothing in the logger.
  void log() const;

 private:
  static int64_t toMs(int64_t ns) { return ns / 1000000; }

  std::string name_;
  Clock clock_;
  int64_t start_;
  std::vector<std::pair<std::string, int64_t>> steps_;           // name, clock reading
  std::unordered_map<std::string, std::vector<int64_t>> stats_;  // label -> durations in ms
};

}  // namespace proxy
