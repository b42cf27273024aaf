// Reading the JSON that scene objects carry in their text properties: the
// choice between groups of the property "type", the register texts that
// describe one Modbus item, and the numbers and texts inside them.
//
// Every reader throws std::runtime_error with a text that says what was
// wrong; the scene reader catches it per scene object.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace proxy {
namespace scene_json {

// Parses `text` strictly (no comments); `what` names it in the error.
nlohmann::json parse(const std::string& text, const std::string& what);

// A number from a JSON integer, an unsigned integer, a floating value
// (truncated toward zero) or a boolean (1 or 0); any other value throws.
int64_t number(const nlohmann::json& value, const std::string& what);
// A text from a JSON string; any other value throws.
std::string text(const nlohmann::json& value, const std::string& what);

// The number of entries of a JSON value: an array's length, an object's
// members, 0 for null and 1 for anything else.
size_t entryCount(const nlohmann::json& value);

// Whether the group `group` holds the property `key` with a "value" that
// is not null.
bool present(const nlohmann::json& group, const std::string& key);
// The "value" of the group property `key`; throws when it is missing.
const nlohmann::json& value(const nlohmann::json& group, const std::string& key);

// A register text as the editor may store it: a text wrapped in double
// quotes loses its first and last character, then every backslash is
// removed. Throws when a wrapped text has nothing left to cut.
std::string prepareRegisterText(std::string text);
// The register object of the group property `key`: its "value" is a text,
// prepared and parsed; the result must be an object.
nlohmann::json registerObject(const nlohmann::json& group, const std::string& key);

}  // namespace scene_json
}  // namespace proxy
