// The door record's poll (see door.h).
#include "door.h"

void door::DoorInfo(VyrProxy&, device&) {}
