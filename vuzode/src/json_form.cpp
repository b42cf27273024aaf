// JSON text forms of the robot model messages (see json_form.h).
#include "chasis/json_form.h"

#include <memory>

#include <google/protobuf/util/json_util.h>

namespace qlm {
namespace chasis {
namespace jsonform {

// Compact drops whitespace and IndentedSparse drops primitive fields at their default, so an
// implicit-presence int32 of 0 is missing there but printed as 0 in the other layouts. Enums
// appear as numbers and names in lowerCamelCase in each layout.
bool print(const google::protobuf::Message& message, Layout layout, std::string& out, std::string& error) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = layout != Layout::Compact;
  options.always_print_primitive_fields = layout != Layout::IndentedSparse;
  options.always_print_enums_as_ints = true;
  options.preserve_proto_field_names = false;
  out.clear();
  const auto status = google::protobuf::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    error = std::string(status.message());
    return false;
  }
  return true;
}

// An empty result means failure, since a message without set fields still prints as "{}".
std::string compact(const google::protobuf::Message& message) {
  std::string out;
  std::string error;
  if (!print(message, Layout::Compact, out, error)) return std::string();
  return out;
}

bool parse(const std::string& text, google::protobuf::Message& message, std::string& error) {
  google::protobuf::util::JsonParseOptions options;
  // Unknown members are accepted but lost: they do not reach the message or anything printed from
  // it.
  options.ignore_unknown_fields = true;
  // Parse into a scratch message so a failure leaves the target untouched.
  std::unique_ptr<google::protobuf::Message> scratch(message.New());
  const auto status = google::protobuf::util::JsonStringToMessage(text, scratch.get(), options);
  if (!status.ok()) {
    error = std::string(status.message());
    return false;
  }
  // Reflection's Swap needs two messages of the same type, which New() ensures.
  message.GetReflection()->Swap(&message, scratch.get());
  return true;
}

}  // namespace jsonform
}  // namespace chasis
}  // namespace qlm
