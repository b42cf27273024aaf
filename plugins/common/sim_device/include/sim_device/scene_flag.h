// Reading a scene device's bool settings ("simulate", "door").
#pragma once

#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "map/map.pb.h"

namespace sim_device {

using Properties = google::protobuf::RepeatedPtrField<qlm::protocol::Message_MapProperty>;

// The value of the last property with `key`: its bool value, false when it
// holds no bool (a text "true" does not count); false when there is none.
bool lastFlag(const Properties& properties, const std::string& key);

}  // namespace sim_device
