// Ids the dispatcher makes itself (charge and park orders and their blocks,
// notification jobs).
#pragma once

#include <string>

// A new random version-4 UUID in its 36-character text form.
std::string newUuid();
