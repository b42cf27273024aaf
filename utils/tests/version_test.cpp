// Version getters: numbers and the buffer-size rule of the text getters.
#include <gtest/gtest.h>

#include <cstring>

#include "utils/version.h"

TEST(Version, NumbersMatchRelease) {
  EXPECT_EQ(qlm::getMajorVersion(), 3u);
  EXPECT_EQ(qlm::getMinorVersion(), 3u);
  EXPECT_EQ(qlm::getPatchVersion(), 4u);
  // Three decimal digits each for minor and patch: 3 * 1000000 + 3 * 1000 + 4 = 3003004.
  EXPECT_EQ(qlm::getVersionNumber(),
            qlm::getMajorVersion() * 1000000u + qlm::getMinorVersion() * 1000u + qlm::getPatchVersion());
  EXPECT_EQ(qlm::getVersionNumber(), 3003004u);
}

TEST(Version, TextGettersNeedRoomForTextAndTerminator) {
  using Getter = bool (*)(char*, size_t);
  struct Case {
    const char* name;
    Getter getter;
    const char* text;
  } cases[] = {
      {"getVersion", qlm::getVersion, "3.3.4"},
      {"getBuild", qlm::getBuild, "release"},
      {"getFullVersion", qlm::getFullVersion, "3.3.4+release"},
      {"getSourceID", qlm::getSourceID, ""},
      {"getPreVersion", qlm::getPreVersion, ""},
  };
  for (const auto& c : cases) {
    // Smallest accepted size: 6 for "3.3.4", and 1 for an empty text, whose refused call below
    // therefore passes size 0.
    const size_t need = std::strlen(c.text) + 1;
    char buffer[32];
    // The filler makes a stray write visible, and for the empty texts shows that the terminator
    // was really stored.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_FALSE(c.getter(buffer, need - 1)) << c.name;
    EXPECT_EQ(buffer[0], 'x') << c.name << " wrote into a too small buffer";
    EXPECT_TRUE(c.getter(buffer, need)) << c.name;
    EXPECT_STREQ(buffer, c.text) << c.name;
    EXPECT_FALSE(c.getter(nullptr, 64)) << c.name;
  }
  // Five bytes hold the characters of "3.3.4" but not its terminator; all five are compared
  // afterwards, where the loop looks only at the first.
  char five[5] = {'a', 'b', 'c', 'd', 'e'};
  EXPECT_FALSE(qlm::getVersion(five, 5));
  EXPECT_EQ(std::string(five, 5), "abcde");
  // 13 characters plus the terminator, an exact fit.
  char fourteen[14];
  EXPECT_TRUE(qlm::getFullVersion(fourteen, 14));
  EXPECT_STREQ(fourteen, "3.3.4+release");
}
