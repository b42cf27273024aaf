// Typed reads of scene and map object properties.
#include "scene_properties.h"

#include "planning/numeric.h"

using qlm::protocol::Message_MapProperty;

namespace {

// Both spellings select the int32 member, but the readers below also require that member to be the
// one held.
bool isIntType(const std::string& type) { return type == "int" || type == "int32"; }

}  // namespace

// Type and held member must agree. Otherwise the text decides, so "1" reads as false.
bool propertyBool(const Message_MapProperty& p) {
  if (p.type() == "bool" && p.oneof_value_case() == Message_MapProperty::kBoolValue) return p.bool_value();
  const std::string& text = p.value();
  return text == "true" || text == "True" || text == "TRUE";
}

// A type "double" property holding its float member matches no typed branch, so its text is
// converted.
double propertyDouble(const Message_MapProperty& p) {
  const auto held = p.oneof_value_case();
  if (p.type() == "double" && held == Message_MapProperty::kDoubleValue) return p.double_value();
  if (p.type() == "float" && held == Message_MapProperty::kFloatValue) return p.float_value();
  if (isIntType(p.type()) && held == Message_MapProperty::kInt32Value) return p.int32_value();
  if (p.type() == "bool" && held == Message_MapProperty::kBoolValue) return p.bool_value() ? 1.0 : 0.0;
  return qlm::algorithm::stringToDouble(p.value());
}

// There is no branch for double or float, so those types are read through their text.
int32_t propertyInt(const Message_MapProperty& p) {
  const auto held = p.oneof_value_case();
  if (isIntType(p.type()) && held == Message_MapProperty::kInt32Value) return p.int32_value();
  if (p.type() == "bool" && held == Message_MapProperty::kBoolValue) return p.bool_value() ? 1 : 0;
  return qlm::algorithm::stringToInt(p.value());
}

// The type is not checked here. The held member alone decides, so a set but empty string is
// returned as it is.
std::string propertyText(const Message_MapProperty& p) {
  if (p.oneof_value_case() == Message_MapProperty::kStringValue) return p.string_value();
  return p.value();
}
