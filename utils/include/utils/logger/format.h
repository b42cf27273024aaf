// Tagged log-line text: "[tag][v1|v2|...]". Every tagged log line of the
// system is built here, so a reader or a tool can split it the same way.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>

namespace qlm {

// Text of a value for log lines (the three text-like kinds).
inline std::string arg2String(const char* value) { return value ? std::string(value) : std::string("(null)"); }
inline std::string arg2String(const std::string& value) { return value; }
inline std::string arg2String(bool value) { return value ? "true" : "false"; }

namespace log_detail {

inline std::string fixed6(double v) {
  // "%f" of a double can be long (1e300 has 301 digits): size it first.
  char small[64];
  int n = std::snprintf(small, sizeof small, "%f", v);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(&out[0], out.size(), "%f", v);
  out.resize(static_cast<size_t>(n));
  return out;
}

template <typename T>
std::string toText(const T& value) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return arg2String(static_cast<bool>(value));
  } else if constexpr (std::is_same_v<U, char*> || std::is_same_v<U, const char*>) {
    return arg2String(static_cast<const char*>(value));
  } else if constexpr (std::is_array_v<T>) {
    return arg2String(static_cast<const char*>(value));
  } else if constexpr (std::is_same_v<U, std::string>) {
    return arg2String(value);
  } else if constexpr (std::is_floating_point_v<U>) {
    return fixed6(static_cast<double>(value));
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, value);
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    if constexpr (std::is_enum_v<U>) {
      return std::to_string(static_cast<long long>(value));
    } else if constexpr (std::is_signed_v<U>) {
      return std::to_string(static_cast<long long>(value));
    } else {
      return std::to_string(static_cast<unsigned long long>(value));
    }
  } else {
    // Anything else that converts to text (string_view, custom types with
    // an explicit std::string conversion).
    return std::string(value);
  }
}

}  // namespace log_detail

// "[" tag "][" values joined by "|" "]". Nothing is escaped. Doubles and
// floats are written like printf's "%f".
template <typename... Args>
std::string formatLogArgs(const std::string& tag, const Args&... args) {
  static_assert(sizeof...(Args) > 0, "formatLogArgs needs at least one value");
  std::string parts[] = {log_detail::toText(args)...};
  std::string out;
  out.reserve(tag.size() + 4 + 16 * sizeof...(Args));
  out += '[';
  out += tag;
  out += "][";
  for (size_t i = 0; i < sizeof...(Args); ++i) {
    if (i) out += '|';
    out += parts[i];
  }
  out += ']';
  return out;
}

}  // namespace qlm
