// vyr::readPushedStatus: a robot's pushed "internal_message" (the JSON form
// of Message_RobotStatus) turned into the status message, from the document
// the push stream has already parsed.
//
// The members robots send (texts, numbers, flags, objects and arrays of
// objects, at a modest depth) are set straight from the document. Anything
// else (a null, a number given as text, an enum number the message does not
// know, a member named twice, a document nested deeply) is read the way the
// link has always read statuses: the document written out as text and given
// to the protobuf JSON parser, unknown members ignored, nothing kept when
// that parser refuses the text. Either way the message is the same.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "vyr/robot_status.pb.h"

namespace vyr {

// Deepest nesting of the pushed message (a flat object is 1) whose status is
// still set straight from the document; deeper ones take the parser.
constexpr size_t kDirectStatusDepth = 64;

// Appends `value` to `out` as compact JSON text with everything beyond
// ASCII escaped, as the link writes the texts of a status.
void appendAsciiJson(const nlohmann::json& value, std::string& out);

// Fills `out`, which must be empty, from `internal`, an object. `bodyDepth`
// is the nesting depth of the whole pushed message. True when the status
// was set straight from the document, false when it went through the
// parser.
bool readPushedStatus(const nlohmann::json& internal, size_t bodyDepth, qlm::protocol::vyr::Message_RobotStatus& out);

}  // namespace vyr
