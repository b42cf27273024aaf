// Typed reads of the properties of scene and map objects
// (Message_MapProperty): the typed member when the property's type names it
// and holds one, else the text `value` converted (numbers from its leading
// characters, 0 when there are none; booleans true exactly for "true",
// "True" and "TRUE").
#pragma once

#include <cstdint>
#include <string>

#include "map/map.pb.h"

bool propertyBool(const qlm::protocol::Message_MapProperty& property);
double propertyDouble(const qlm::protocol::Message_MapProperty& property);
int32_t propertyInt(const qlm::protocol::Message_MapProperty& property);
// The string member when it is set, else the text `value`.
std::string propertyText(const qlm::protocol::Message_MapProperty& property);
