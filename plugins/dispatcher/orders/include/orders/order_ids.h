// Ids the dispatcher makes itself (charge and park orders and their blocks,
// notification jobs).
#pragma once

#include <cstdint>
#include <string>

// A new random version-4 UUID in its 36-character text form.
std::string newUuid();
// A number never given before in this process (any thread), never 0: the
// stamps and marks that tell a changed thing from an unchanged one.
uint64_t newStamp();
