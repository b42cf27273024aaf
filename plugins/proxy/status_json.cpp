// JSON form of the published status messages (see status_json.h).
#include "status_json.h"

#include <google/protobuf/util/json_util.h>

namespace proxy {

std::string statusJson(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string out;
  if (!google::protobuf::util::MessageToJsonString(message, &out, options).ok()) return std::string();
  return out;
}

}  // namespace proxy
