// Protobuf messages as JSON values without going through text: one walk over
// the message by reflection builds the value that printing the message with
// the protobuf JSON printer (compact, every primitive field, enums as
// numbers, field names as declared) and parsing the text back would give,
// key for key and down to the kind of each number. messageToJson
// (robots_status.h) tries it first and prints only what it declines.
#pragma once

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

namespace vyr {

// out = the message as the printer and parser make it, and true. False, with
// `out` left unspecified, for what the walk does not reproduce: messages of
// proto2 files, the google.protobuf types (they have JSON forms of their
// own), map fields, extensions, texts that are not valid UTF-8, unknown
// fields that carry the number of a declared field, nesting deeper than 32
// messages, and, while the C library's decimal point is not '.', the float
// and double values that need the printer's text (floats other than whole
// numbers below 10^6, whole doubles from 10^15 up in size).
bool messageToJsonDirect(const google::protobuf::Message& message, nlohmann::json& out);

}  // namespace vyr
