// Door: construction; the door handling is a placeholder until it is built.
#include "traffic/door.h"

#include "stopwatch.h"

Door::Door() : lastCall(steadyNowNs()) {}
void Door::resetRobots() {}
void Door::clearRequests() {}
void Door::modifyTask(std::string, std::string, std::vector<RobotMoveTask>&, std::vector<RobotMoveTask>&) {}
void Door::run() {}
bool Door::canCall() { return false; }
