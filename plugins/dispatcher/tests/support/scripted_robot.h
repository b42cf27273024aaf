// A robot that drives what the dispatcher sends it, one step per few passes,
// for tests that run whole dispatch passes.
//
// Before each pass the test calls status() (or runPass for several robots):
// the robot reads the move-task lists the dispatcher published for it since
// the last call (Capture, request 3066), keeps their steps by task_id in
// arrival order, advances its head step and reports, as a real robot does,
// every step it holds in task_status_list, the head step's source and
// target names and progress, and its pose along the step's curve. A head
// step finishes after a set number of passes, or ends as the test scripts
// it: failed, cancelled or suspended. The robot can also report itself
// blocked or report error codes (52200, 52961).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/dispatcher_harness.h"
#include "support/test_plugins.h"

namespace dispatcher_test {

class ScriptedRobot {
 public:
  // How the head step ends once its passes are run.
  enum class Outcome { FINISH, FAIL, CANCEL, SUSPEND };

  // A connected robot, locked by the harness's dispatcher, on `map`,
  // standing at point `point` (x, y, heading). It reads only the lists
  // published after it came up.
  ScriptedRobot(DispatcherHarness& harness, const std::string& name, const std::string& map,
                const std::string& point, double x, double y, double theta = 0.0);

  // Passes a step runs before it ends (at least 1; default 2).
  void setPassesPerStep(int passes) { passesPerStep_ = passes < 1 ? 1 : passes; }
  // The next step to end ends so (FINISH again after it).
  void setOutcome(Outcome outcome) { outcome_ = outcome; }
  void setBlocked(bool blocked) { blocked_ = blocked; }
  // Error codes the robot reports ("52200", "52961"); empty: none.
  void setErrorCodes(const std::vector<std::string>& codes) { errorCodes_ = codes; }

  // Reads the new move-task lists, advances and gives this pass's status.
  RobotStatusBuilder status();

  // The steps held, in arrival order, and the ids of the finished ones.
  std::vector<nlohmann::json> steps() const;
  std::vector<std::string> finishedIds() const;
  const std::string& name() const { return name_; }

 private:
  struct Held {
    nlohmann::json task;
    int32_t status = 1;  // as reported: 1 waiting, 2 running, 3 suspended, 4 finished, 5 failed, 6 cancelled
    int passes = 0;
    double from = 0.0;  // fraction of the edge where the step starts
  };

  void readCommands();
  Held* head();
  void advance(Held& step);
  // Moves the pose to `fraction` of the step's edge.
  void placeOn(const Held& step, double fraction);

  DispatcherHarness& h_;
  std::string name_;
  std::string map_;
  std::string source_;
  std::string target_;
  double progress_ = 1.0;
  double x_;
  double y_;
  double theta_;
  size_t seenCommands_ = 0;
  std::vector<Held> held_;
  int passesPerStep_ = 2;
  Outcome outcome_ = Outcome::FINISH;
  bool blocked_ = false;
  std::vector<std::string> errorCodes_;
  int32_t overall_ = 0;
};

// Publishes the status of every robot, then runs one dispatcher pass.
void runPass(DispatcherHarness& harness, const std::vector<ScriptedRobot*>& robots);

// The robot gets an order of its own ("to-<location>-<robot>") with one
// "Wait" block at `location`, taken by hand as its block step would take it.
void sendRobotTo(DispatcherHarness& harness, const std::string& robot, const std::string& location);

}  // namespace dispatcher_test
