// The deadlines of the robot link's talk with the robots, in one place. The
// defaults are the production values; tests shorten them to keep waits short.
#pragma once

#include <chrono>

namespace vyr {

struct LinkTimings {
  // Connecting to any port of a robot.
  std::chrono::milliseconds connect{std::chrono::seconds(3)};
  // Writing a request to a request port, and reading each half (header,
  // body) of its answer.
  std::chrono::milliseconds request{std::chrono::seconds(20)};
  // Writing the push recipe and reading its reply on the push port.
  std::chrono::milliseconds push{std::chrono::seconds(3)};
};

}  // namespace vyr
