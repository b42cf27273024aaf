// MD5 digests and Base64 against published test vectors.
#include <gtest/gtest.h>

#include "utils/code.h"

using qlm::utils::code::md5;
namespace base64 = qlm::utils::code::base64;

// Compares both encoders with fixed expected results, then checks how the decoder treats odd
// input. Base64 is tested in both directions and over all byte values. Decoding comes in two
// forms, one with a success result and an output argument and one returning the text, and
// malformed input goes through both.
TEST(Md5, MatchesReferenceDigests) {
  struct Case {
    // A std::string carries its length, so the case with a zero byte is hashed as two bytes.
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // 55 and 56 bytes: the padding boundary of one block.
      {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
      {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
      {std::string("\0\xff", 2), "d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(md5(c.text), c.digest) << "text of " << c.text.size() << " bytes";
  }
}

TEST(Base64, EncodesAndDecodesReferenceVectors) {
  // Lengths 0 to 6 cover each remainder by three, and so two, one or no padding characters.
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.plain), c.encoded);
    std::string out;
    EXPECT_TRUE(base64::decode(c.encoded, out)) << c.encoded;
    EXPECT_EQ(out, c.plain);
  }
  std::string binary;
  // 256 bytes are 85 groups of three and one byte over, so this text ends in "==".
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  EXPECT_EQ(base64::decode(base64::encode(binary)), binary);
  std::string out = "kept";
  EXPECT_TRUE(base64::decode("Zm8", out));  // padding is optional
  EXPECT_EQ(out, "fo");
}

TEST(Base64, RejectsMalformedText) {
  // "Z" and "Zm9vY" leave a lone character, whose 6 bits cannot make a byte; "Zg=" has only half
  // of its padding; blanks are not skipped.
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zg=", "Z===", "Zm 9v", "=Zm9"}) {
    std::string out = "kept";
    EXPECT_FALSE(base64::decode(bad, out)) << bad;
    EXPECT_EQ(out, "kept") << bad;
    // This form returns an empty text on failure, which looks the same as decoding an empty text.
    EXPECT_EQ(base64::decode(std::string(bad)), "") << bad;
  }
}
