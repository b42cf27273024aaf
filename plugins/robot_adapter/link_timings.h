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
  // Writing the push recipe and reading its reply on the push port; also the
  // shortest wait for a pushed message (a longer push interval waits twice
  // the interval).
  std::chrono::milliseconds push{std::chrono::seconds(3)};
  // The shortest time from the start of one connection attempt on the push
  // port to the start of the next.
  std::chrono::milliseconds retry{std::chrono::seconds(3)};
  // The pause before each poll of a map load or relocalisation status.
  std::chrono::milliseconds poll{500};
  // How long one status poll loop goes on for a robot that never reports a
  // final status.
  std::chrono::milliseconds mapWait{std::chrono::seconds(300)};
  // The plug-in's own rhythm: the pause between two sends of a command the
  // robot did not answer, how long a command may wait, a command queue's
  // pause while the scene changes,
  // and the periods of the status log and of the error watch.
  std::chrono::milliseconds commandRetry{std::chrono::seconds(3)};
  // How long a command may wait (queued or retried) before it is dropped
  // with a warning instead of reaching the robot stale.
  std::chrono::milliseconds commandDeadline{std::chrono::seconds(10)};
  std::chrono::milliseconds scenePause{500};
  std::chrono::milliseconds statusLog{std::chrono::seconds(2)};
  std::chrono::milliseconds errorWatch{std::chrono::seconds(1)};
};

}  // namespace vyr
