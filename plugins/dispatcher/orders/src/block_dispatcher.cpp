// BlockDispatcher: the back pointer and the self-position flag; the block
// step itself is a placeholder until block execution is built.
#include "orders/block_dispatcher.h"

void BlockDispatcher::setRobot(Robot* owner) { robot = owner; }

bool BlockDispatcher::isSelfPosition() const { return selfPosition; }

void BlockDispatcher::reset() {}

void BlockDispatcher::updateSameLocationCheck() {}

void BlockDispatcher::run(RobotOrder&) {}

void BlockDispatcher::binTryLock(const Block&) {}

void BlockDispatcher::binTryUnlock(const Block&) {}
