// Failure of a checked operation of the multi-agent planner (point graph,
// path cache, populations, optimiser). The planner's boundary in the
// dispatcher catches it and logs what() as the planner's failure text.
#pragma once

#include <stdexcept>
#include <string>

namespace mapf {

// what() is the name of the operation whose check failed (for example
// "astar" or "operator ()"); the dispatcher logs exactly that text.
// place() tells which check failed: the check's number, or
// "MAPF_DEF_APOINT_PROPERTIES" for the point-flag accessors.
class MapfError : public std::runtime_error {
 public:
  MapfError(const std::string& operation, std::string place);

  const std::string& place() const noexcept { return place_; }

 private:
  std::string place_;
};

// Throws MapfError for a failed check numbered `place`.
[[noreturn]] void fail(const char* operation, int place);

// Throws MapfError for a failed check of a point-flag accessor.
[[noreturn]] void failFlag(const char* accessor);

}  // namespace mapf
