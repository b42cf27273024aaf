// What the scheduler hands up to the dispatcher that runs it: the command
// text of an order given a robot, and the finishing of a robot's waiting
// block; and the admission test it asks of a robot for an order. The
// dispatcher implements it; tests and benchmarks give their own to observe
// the hand-overs or to play the robot's side.
#pragma once

#include <string>

class Robot;
class RobotOrder;

class ScheduleHost {
 public:
  virtual ~ScheduleHost() = default;

  // Queues a command text for the dispatcher's command processing
  // (DispatchSite::setOrder).
  virtual void setOrder(std::string text) = 0;
  // Finishes the robot's waiting block (DispatchSite::autoFinishBlock).
  virtual void autoFinishBlock(const std::string& name) = 0;
  // Whether the robot takes the order now; by default the robot's own test
  // (Robot::orderToRobot).
  virtual bool orderToRobot(Robot& robot, RobotOrder& order);
};
