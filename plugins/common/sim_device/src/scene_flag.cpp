// Bool settings of scene devices (see scene_flag.h).
#include "sim_device/scene_flag.h"

namespace sim_device {

bool lastFlag(const Properties& properties, const std::string& key) {
  bool value = false;
  for (const qlm::protocol::Message_MapProperty& p : properties) {
    if (p.key() != key) continue;
    value = p.oneof_value_case() == qlm::protocol::Message_MapProperty::kBoolValue && p.bool_value();
  }
  return value;
}

}  // namespace sim_device
