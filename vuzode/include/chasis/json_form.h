// JSON text forms of the robot model messages.
//
// Every store writes and reads the model tree through these functions so the
// same tree always gives the same bytes: keys in lowerCamelCase, enumerations
// as numbers, 64-bit integers as JSON strings, byte strings as base64. The
// compact full form (every field written, also at its default) is the form
// of robot.model and the one whose MD5 decides whether two trees are equal.
// Reading ignores unknown keys and accepts both the lowerCamelCase keys and
// the declared field names.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace qlm {
namespace chasis {
namespace jsonform {

enum class Layout {
  Compact,         // one line, every field written (robot.model, MD5 comparison)
  Indented,        // several lines, every field written (object files)
  IndentedSparse,  // several lines, fields at their default left out (robot.cp)
};

// Prints message in the given layout into out. False (out unspecified) with
// the reason in error when the printer fails.
bool print(const google::protobuf::Message& message, Layout layout, std::string& out, std::string& error);

// The compact full form; an empty text when the printer fails.
std::string compact(const google::protobuf::Message& message);

// Parses text into message, replacing its whole content. On failure the
// message is left as it was and error holds the reason.
bool parse(const std::string& text, google::protobuf::Message& message, std::string& error);

}  // namespace jsonform
}  // namespace chasis
}  // namespace qlm
