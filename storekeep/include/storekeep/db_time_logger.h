// Scope timer of the storage operations. A timer is made at the start of an
// operation, marked at its checkpoints ("lock" once the storage lock is
// held) and writes one debug line when the operation took 10 ms or more:
//   [DBTimeLogger][<name>|lock|0|total|12]
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qlm {
namespace utils {
namespace db {

class DBTimeLogger {
 public:
  // Monotonic clock in nanoseconds; tests hand in a clock of their own.
  using Clock = int64_t (*)();
  static int64_t steadyNowNs();

  explicit DBTimeLogger(std::string name, Clock clock = &DBTimeLogger::steadyNowNs);
  // Writes the line unless log() has already dealt with it.
  ~DBTimeLogger();
  DBTimeLogger(const DBTimeLogger&) = delete;
  DBTimeLogger& operator=(const DBTimeLogger&) = delete;

  void mark(const std::string& label);
  // Writes the timing line the first time it is called; later calls do nothing.
  void log();

  // Operations shorter than this many milliseconds write no line.
  static constexpr int64_t kMinLoggedMs = 10;

 private:
  std::string text(int64_t totalMs) const;

  std::string name_;
  Clock clock_;
  int64_t startNs_;
  std::vector<std::pair<std::string, int64_t>> marks_;
  bool logged_ = false;
};

}  // namespace db
}  // namespace utils
}  // namespace qlm
