// Automatic charge and park orders. A placeholder until they are built.
#include "vyr_dispatcher.h"

void VyrDispatcher::updateAutoOrder() {}
