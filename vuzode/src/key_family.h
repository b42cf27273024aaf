// Numbered families of parameter keys: a repeatable parameter "laser" stands
// for "laser-0", "laser-1", ... of the same list. Keys come from model files,
// so they are compared as plain text: characters that would mean something in
// a pattern ("(", "[", "*", ".") are just characters of the key.
#pragma once

#include <string>

namespace qlm {
namespace chasis {
namespace keyfamily {

// key is base + "-" + decimal digits (none included), as a whole.
bool isMember(const std::string& key, const std::string& base);

// key ends in base + "-" + decimal digits (none included); anything may come
// before base ("front_laser-2" is found for "laser").
bool endsWithMember(const std::string& key, const std::string& base);

}  // namespace keyfamily
}  // namespace chasis
}  // namespace qlm
