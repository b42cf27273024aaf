// Reading outside JSON within limits (see json_reader.h).
#include "utils/json_reader.h"

#include <algorithm>
#include <exception>

namespace qlm {
namespace utils {
namespace json {

// Bounds JSON input before parsing: read checks the length, then the depth found by this single
// scan, and only then calls the parser. logPrefix separately shortens a body for logging.
size_t nestingDepth(std::string_view text, size_t stopAfter) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string; brackets inside strings do
        // not count.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One level past the limit settles the caller's comparison, so the rest need not be scanned.
      if (deepest > stopAfter) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

bool read(std::string_view text, nlohmann::json& out, std::string& error, const Limits& limits) {
  if (text.size() > limits.maxBytes) {
    error = "JSON text of " + std::to_string(text.size()) + " bytes is longer than " +
            std::to_string(limits.maxBytes) + " bytes";
    return false;
  }
  if (nestingDepth(text, limits.maxDepth) > limits.maxDepth) {
    error = "JSON nested deeper than " + std::to_string(limits.maxDepth) + " levels";
    return false;
  }
  try {
    // The flags turn exceptions on and comments off. out is assigned only after a successful
    // parse.
    out = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

std::string logPrefix(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  // With limit 4, "abc€" (6 bytes) would be cut inside the sign, so cut steps back to 3 and gives
  // "abc... (6 bytes)".
  size_t cut = limit;
  // Step back over continuation bytes so that no UTF-8 sequence (at most
  // four bytes) is split.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++step) --cut;
  return std::string(body.substr(0, cut)) + "... (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace json
}  // namespace utils
}  // namespace qlm
