// TaskDispatcher: the avoidance task of a robot blocked for too long.
// Placeholder until avoidance is built: no task is made, so a blocked robot
// keeps waiting and run tries again every pass.
#include "traffic/task_dispatcher.h"

bool TaskDispatcher::generateAvoidTask() { return false; }
