// Service values and the conversions shared by the Lua and C++ call paths.
#include "core/service_value.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/lua_stack.h"

namespace qlm {
namespace core {

namespace {

// Lua 5.1's own text form of a number.
std::string numberText(double value) {
  // Fourteen significant digits drop a trailing fraction and rounding noise: 3.0 gives "3", 0.1 +
  // 0.2 gives "0.3", and 1e15 gives "1e+15".
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%.14g", value);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Lua 5.1's reading of a numeric text: decimal or hexadecimal, surrounding
// blanks allowed, nothing else.
bool textToNumber(const std::string& text, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  // Nothing was converted, as with an empty text or "abc".
  if (end == begin) return false;
  // If strtod stopped at the x, the text is read again from its start in base 16, and `end` moves
  // to where that reading stops.
  if (*end == 'x' || *end == 'X') value = static_cast<double>(std::strtoul(begin, &end, 16));
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0' || end != begin + text.size()) return false;  // also refuses embedded zeros
  out = value;
  return true;
}

int32_t truncateToInt32(double value) {
  // NaN fails both comparisons below and would reach the integer cast, where its conversion is
  // undefined.
  if (std::isnan(value)) return 0;
  // Lua truncates to its integer type; values outside 64 bits are clamped.
  constexpr double kMax = 9.2233720368547748e18;
  // Casting a double outside the range of long long is undefined, so both ends, infinities
  // included, are pulled inside it first.
  if (value >= kMax) value = kMax - 1024.0;
  if (value <= -kMax) value = -kMax + 1024.0;
  const long long wide = static_cast<long long>(value);
  // Only the low 32 bits are kept, so large values wrap: 4294967297.0 becomes 1 and 3000000000.0
  // becomes -1294967296.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(wide)));
}

}  // namespace

// Distinct from nil when pushed to Lua: pushServiceValue gives no result at all for this kind.
ServiceValue ServiceValue::none() {
  ServiceValue v;
  v.kind = Kind::None;
  return v;
}

ServiceValue ServiceValue::fromBool(bool value) {
  ServiceValue v;
  v.kind = Kind::Boolean;
  v.boolean = value;
  return v;
}

ServiceValue ServiceValue::fromNumber(double value) {
  ServiceValue v;
  v.kind = Kind::Number;
  v.number = value;
  return v;
}

ServiceValue ServiceValue::fromText(std::string value) {
  ServiceValue v;
  v.kind = Kind::String;
  v.text = std::move(value);
  return v;
}

ServiceValue ServiceValue::fromList(std::vector<std::string> value) {
  ServiceValue v;
  v.kind = Kind::TextList;
  v.list = std::move(value);
  return v;
}

const char* ServiceValue::kindName() const {
  switch (kind) {
    case Kind::None: return "no value";
    case Kind::Nil: return "nil";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::TextList: return "list";
    case Kind::Other: return "other value";
  }
  return "other value";
}

// Kinds other than string and number give an empty text, which looks the same as an empty string;
// serviceResultToText checks the kind first to tell them apart.
std::string serviceValueToText(const ServiceValue& value) {
  if (value.kind == ServiceValue::Kind::String) return value.text;
  if (value.kind == ServiceValue::Kind::Number) return numberText(value.number);
  return std::string();
}

// Numbers lose their fraction (3.9 gives 3) and numeric texts are read first ("0x10" gives 16).
// Everything else, such as "12abc" or a boolean, gives 0.
int32_t serviceValueToInt(const ServiceValue& value) {
  if (value.kind == ServiceValue::Kind::Number) return truncateToInt32(value.number);
  double number = 0.0;
  if (value.kind == ServiceValue::Kind::String && textToNumber(value.text, number)) return truncateToInt32(number);
  return 0;
}

// Follows Lua's truth rule: only nil, no value and false are false, so the number 0 and an empty
// string count as true.
bool serviceValueToBool(const ServiceValue& value) {
  switch (value.kind) {
    case ServiceValue::Kind::None:
    case ServiceValue::Kind::Nil: return false;
    case ServiceValue::Kind::Boolean: return value.boolean;
    default: return true;
  }
}

// Success fills only `out` and failure fills only `error`; the other one keeps its old content.
bool serviceResultToText(const ServiceValue& value, std::string& out, std::string& error) {
  if (value.kind == ServiceValue::Kind::String || value.kind == ServiceValue::Kind::Number) {
    out = serviceValueToText(value);
    return true;
  }
  error = std::string("type mismatch: expected a string or a number, got ") + value.kindName();
  return false;
}

// A single string is refused too; it is not taken as a list of one.
bool serviceResultToList(const ServiceValue& value, std::vector<std::string>& out, std::string& error) {
  if (value.kind == ServiceValue::Kind::TextList) {
    out = value.list;
    return true;
  }
  error = std::string("type mismatch: expected a list of texts, got ") + value.kindName();
  return false;
}

// Reads without popping. A Lua table comes back as Other, not as a TextList.
ServiceValue readLuaValue(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNONE:
    case LUA_TNIL: return ServiceValue();
    case LUA_TBOOLEAN: return ServiceValue::fromBool(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: return ServiceValue::fromNumber(lua_tonumber(L, index));
    case LUA_TSTRING: {
      size_t length = 0;
      // lua_tolstring would turn a number on the stack into a string in place, so it is called
      // only after the type check. The explicit length keeps embedded zeros.
      const char* data = lua_tolstring(L, index, &length);
      return ServiceValue::fromText(std::string(data, length));
    }
    default: {
      ServiceValue other;
      other.kind = ServiceValue::Kind::Other;
      return other;
    }
  }
}

// Returns how many values were pushed, 0 or 1, as a Lua C function must report its results.
int pushServiceValue(lua_State* L, const ServiceValue& value) {
  switch (value.kind) {
    case ServiceValue::Kind::None: return 0;
    case ServiceValue::Kind::Boolean: lua::pushLuaStackTraits(L, value.boolean); return 1;
    case ServiceValue::Kind::Number: lua::pushLuaStackTraits(L, value.number); return 1;
    case ServiceValue::Kind::String: lua::pushLuaStackTraits(L, value.text); return 1;
    case ServiceValue::Kind::TextList: lua::pushLuaStackTraits(L, value.list); return 1;
    // Nil and Other both arrive in Lua as nil.
    default: lua_pushnil(L); return 1;
  }
}

}  // namespace core
}  // namespace qlm
