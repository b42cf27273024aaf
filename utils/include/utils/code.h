// Digests and encodings: MD5 as 32 lower-case hex digits, Base64 (standard
// alphabet with "=" padding).
#pragma once

#include <string>

namespace qlm {
namespace utils {
namespace code {

// MD5 digest of the bytes of text, as 32 lower-case hex digits.
std::string md5(const std::string& text);

namespace base64 {
std::string encode(const std::string& bytes);
// Decodes text (padding optional, no white space). False on a character
// outside the alphabet or a bad length; out is then untouched.
bool decode(const std::string& text, std::string& out);
// The decoded bytes, or the empty text when text is not valid Base64.
std::string decode(const std::string& text);
}  // namespace base64

}  // namespace code
}  // namespace utils
}  // namespace qlm
