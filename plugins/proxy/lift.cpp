// The lift record's poll (see lift.h).
#include "lift.h"

void lift::LiftInfo(VyrProxy&, device&) {}
