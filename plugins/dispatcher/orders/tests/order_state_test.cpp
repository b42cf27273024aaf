// Order states and their words.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orders/order_state.h"

namespace {

// Round trips every order state between its enum value and its word. Values 0 through 10 read back
// from their words as written and lower-cased, while values just outside that range give "UNKNOW".
// That word is output only: reading it throws, like any other word not known.
TEST(OrderState, EveryStateReadsBackFromItsWordInAnyCase) {
  for (int32_t value = 0; value <= 10; ++value) {
    const auto state = static_cast<ORDERSTATE>(value);
    std::string word = orderStateToString(state);
    EXPECT_EQ(orderStateFromString(word), state) << word;
    // The cast keeps a negative char from reaching std::tolower, where it would be undefined.
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(orderStateFromString(word), state) << word;
  }
  EXPECT_EQ(orderStateFromString("tobedispatched"), ORDERSTATE::TOBEDISPATCHED);
  EXPECT_EQ(orderStateFromString("Manual_Finished"), ORDERSTATE::MANUAL_FINISHED);
  EXPECT_EQ(orderStateToString(ORDERSTATE::TOBEDISPATCHED), "TOBEDISPATCHED");
}

TEST(OrderState, ValueOutsideTheEnumerationIsUnknow) {
  EXPECT_EQ(orderStateToString(static_cast<ORDERSTATE>(11)), "UNKNOW");
  EXPECT_EQ(orderStateToString(static_cast<ORDERSTATE>(-1)), "UNKNOW");
}

TEST(OrderState, UnknownWordThrowsWithTheUpperCasedWord) {
  const struct {
    const char* word;
    const char* message;
  } cases[] = {
      {"", "Unknown ORDERSTATE "},
      {"x", "Unknown ORDERSTATE X"},
      {"unknow", "Unknown ORDERSTATE UNKNOW"},
      {" running", "Unknown ORDERSTATE  RUNNING"},
  };
  for (const auto& c : cases) {
    try {
      orderStateFromString(c.word);
      // Without this line, a word that is accepted would pass the test unnoticed.
      ADD_FAILURE() << "no exception for '" << c.word << "'";
    } catch (const std::runtime_error& e) {
      // Compares the characters, not the two pointers.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
