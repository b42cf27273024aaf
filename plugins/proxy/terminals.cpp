// The terminals record's poll (see terminals.h).
#include "terminals.h"

void terminals::terminalsInfo(VyrProxy&, device&) {}
