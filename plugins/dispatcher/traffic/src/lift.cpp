// Lift: construction and the action texts; the lift handling is a
// placeholder until it is built.
#include "traffic/lift.h"

#include "stopwatch.h"

std::string liftActionText(int32_t action) {
  switch (action) {
    case LiftRobotAction::ENTER:
      return "enter";
    case LiftRobotAction::LEAVE:
      return "leave";
    case LiftRobotAction::IGNORE:
      return "ignore";
    default:
      return "UNKNOW";  // so spelled in the logs operators read
  }
}

Lift::Lift() : lastCall(steadyNowNs()) {}
void Lift::resetRobotActions() {}
void Lift::modifyTask(Robot&, std::vector<RobotMoveTask>&, std::vector<RobotMoveTask>&) {}
void Lift::run() {}
bool Lift::canCall() { return false; }
void Lift::callLift(const std::string&) {}
void Lift::closeDoor() {}
