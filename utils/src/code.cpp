// MD5 (RFC 1321) and Base64 (RFC 4648), written here to avoid a crypto
// library dependency for two small digests.
#include "utils/code.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace qlm {
namespace utils {
namespace code {

namespace {

// Computes MD5 digests as lower-case hex and converts between bytes and Base64 text. md5() feeds
// the text to a fresh hasher: update() fills a 64-byte block and mixes each full one into four
// state words, then finish() pads the message and reads the digest from those words. finish()
// alters the state, so one hasher serves one message. In the Base64 part, decodeChar() must stay
// the inverse of kAlphabet.
class Md5 {
 public:
  void update(const unsigned char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      // blockUsed_ is below 64 between calls, so a message may arrive in pieces of any size.
      block_[blockUsed_++] = data[i];
      if (blockUsed_ == 64) {
        transform(block_.data());
        blockUsed_ = 0;
      }
    }
    bits_ += static_cast<uint64_t>(size) * 8;
  }

  std::array<unsigned char, 16> finish() {
    // Taken before padding because update() also counts the padding bytes. For "abc" it is 24: the
    // 0x80 makes 4 bytes, 52 zeros bring the block to 56 and the length fills it.
    const uint64_t bits = bits_;
    const unsigned char one = 0x80;
    update(&one, 1);
    // If the 0x80 lands beyond byte 56, the zeros first complete this block and then run up to
    // byte 56 of another.
    const unsigned char zero = 0;
    while (blockUsed_ != 56) update(&zero, 1);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
    update(length, 8);
    std::array<unsigned char, 16> digest{};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) digest[static_cast<size_t>(i * 4 + j)] = static_cast<unsigned char>(state_[i] >> (8 * j));
    }
    return digest;
  }

 private:
  static uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

  void transform(const unsigned char* block) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const uint32_t S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                   5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                   4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                   6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
      m[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8) |
             (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (uint32_t i = 0; i < 64; ++i) {
      uint32_t f;
      uint32_t g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        // This round also reads each of the 16 words once, but in another order: i = 16, 17, 18
        // pick words 1, 6, 11.
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      const uint32_t next = d;
      d = c;
      c = b;
      // Here a is still the old value and f comes from the old b, c and d, so a may be replaced
      // only after this sum.
      b = b + rotl(a + f + K[i] + m[g], S[i]);
      a = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
  }

  uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  std::array<unsigned char, 64> block_{};
  size_t blockUsed_ = 0;
  uint64_t bits_ = 0;
};

constexpr const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for everything outside the alphabet, "=" and line breaks included, so decode() refuses
// wrapped text.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string md5(const std::string& text) {
  Md5 hasher;
  hasher.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const auto digest = hasher.finish();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 0x0f];
  }
  return out;
}

namespace base64 {

std::string encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second ending in four zero bits: "M" (0x4D) gives 19 and
    // 16, hence "TQ==".
    const uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// On false, out is unchanged. text and out may be the same string, because the result is built
// aside and moved in last.
bool decode(const std::string& text, std::string& out) {
  size_t length = text.size();
  // Padding is optional; at most two "=" and only at the end.
  size_t padding = 0;
  while (length > 0 && text[length - 1] == '=' && padding < 2) {
    --length;
    ++padding;
  }
  if (padding > 0 && text.size() % 4 != 0) return false;
  // A single leftover character carries 6 bits, too few for a byte; two or three leftovers give
  // one or two bytes.
  if (length % 4 == 1) return false;
  std::string result;
  result.reserve(length / 4 * 3 + 2);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    const int v = decodeChar(text[i]);
    if (v < 0) return false;
    // bits counts the low bits not yet written out; older ones drop off the top. For "TWE=", T and
    // W make 12 bits, giving 0x4D with 4 left; E makes 10, giving 0x61, and the last 2 are
    // dropped.
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((buffer >> bits) & 0xff);
    }
  }
  out = std::move(result);
  return true;
}

// A refused text and an empty one both give an empty string; only the bool form tells them apart.
std::string decode(const std::string& text) {
  std::string out;
  decode(text, out);
  return out;
}

}  // namespace base64
}  // namespace code
}  // namespace utils
}  // namespace qlm
