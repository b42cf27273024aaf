// Reading the JSON of scene-object properties (see scene_json.h).
#include "scene_json.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace proxy {
namespace scene_json {

using nlohmann::json;

// Reads scene-object properties in steps: a property's "value" is looked up, required to be a
// text, stripped of the editor's wrapping and parsed into an object. Each step throws
// std::runtime_error naming the property or text at fault, and parser exceptions are turned into
// that type here. The lookups return references into the caller's JSON, so the group must outlive
// them.
json parse(const std::string& text, const std::string& what) {
  try {
    return json::parse(text, nullptr, true, false);
  } catch (const json::exception& e) {
    throw std::runtime_error(what + " is not JSON: " + e.what());
  }
}

int64_t number(const json& v, const std::string& what) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) {
    // -2.7 becomes -2; the negated range test below also refuses NaN, for which both comparisons
    // are false.
    const double d = std::trunc(v.get<double>());
    // Beyond the 64-bit range a conversion would be undefined.
    if (!(d > -9.2e18 && d < 9.2e18)) throw std::runtime_error(what + " is out of range: " + v.dump());
    return static_cast<int64_t>(d);
  }
  throw std::runtime_error(what + " is not a number: " + v.dump());
}

std::string text(const json& v, const std::string& what) {
  if (!v.is_string()) throw std::runtime_error(what + " is not a text: " + v.dump());
  return v.get<std::string>();
}

size_t entryCount(const json& v) {
  if (v.is_array() || v.is_object()) return v.size();
  return v.is_null() ? 0 : 1;
}

bool present(const json& group, const std::string& key) {
  if (!group.is_object()) return false;
  const auto property = group.find(key);
  if (property == group.end() || !property->is_object()) return false;
  const auto found = property->find("value");
  return found != property->end() && !found->is_null();
}

const json& value(const json& group, const std::string& key) {
  if (!present(group, key)) throw std::runtime_error(key + " is missing");
  return group.at(key).at("value");
}

// For example `"{\"address\":16}"` is cut to `{\"address\":16}` and ends as `{"address":16}`; a
// text without a leading quote only loses its backslashes.
std::string prepareRegisterText(std::string t) {
  if (!t.empty() && t.front() == '"') {
    // With a lone quote, size() - 2 would wrap around to a huge count.
    if (t.size() < 2) throw std::runtime_error("register text " + t + " has nothing to cut");
    t = t.substr(1, t.size() - 2);
  }
  t.erase(std::remove(t.begin(), t.end(), '\\'), t.end());
  return t;
}

json registerObject(const json& group, const std::string& key) {
  json parsed = parse(prepareRegisterText(text(value(group, key), key)), key);
  if (!parsed.is_object()) throw std::runtime_error(key + " is not an object: " + parsed.dump());
  return parsed;
}

}  // namespace scene_json
}  // namespace proxy
