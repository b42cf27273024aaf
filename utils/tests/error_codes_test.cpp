// The status code records and the process-wide error table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "utils/error_codes.h"

using qlm::ErrorCodes;

// Exercises single code records and the shared table that holds them by kind: fatals, errors,
// warnings and notices. Raising a code again raises its count, and changes are announced through a
// signal that carries the affected codes. Since the table is one object for the whole process,
// tests reset it before and after use, and they disconnect their slots because these refer to
// local variables.
TEST(Code, TruthAssignClearAndCopy) {
  qlm::Fatal zero;
  EXPECT_TRUE(!zero);
  EXPECT_FALSE(static_cast<bool>(zero));
  qlm::Error max(65535);
  EXPECT_FALSE(!max);
  EXPECT_TRUE(static_cast<bool>(max));
  // 65535 is the largest value a uint16_t code can hold.
  EXPECT_EQ(max(), 65535);

  ErrorCodes* table = ErrorCodes::Instance();
  table->reset();
  table->setWarning(7, "w");
  // This is a copy of the stored record, so assign and clear below do not touch the table.
  qlm::Warning w = table->warnings().at(7);
  const auto when = w.getTimePoint();
  EXPECT_TRUE(w.assign(9));
  EXPECT_EQ(w.value(), 9);
  w.clear();
  // Clearing a record zeroes the code alone; its count, time and text stay, as the next lines
  // check.
  EXPECT_EQ(w.value(), 0);
  EXPECT_EQ(w.count(), 1u);
  EXPECT_EQ(w.getTimePoint(), when);
  EXPECT_EQ(w.text(), "w");
  qlm::Warning copy(w);
  EXPECT_EQ(copy.value(), w.value());
  EXPECT_EQ(copy.count(), w.count());
  EXPECT_EQ(copy.getTimePoint(), w.getTimePoint());
  EXPECT_EQ(copy.description(), "w");
  table->reset();
}

TEST(ErrorCodes, InitRejectsMalformedDefinitionsAndKeepsOldOnes) {
  ErrorCodes* table = ErrorCodes::Instance();
  std::string error;
  // A top-level key that is not a kind, such as "comment", is accepted even though its value is no
  // object.
  ASSERT_TRUE(table->init(nlohmann::json::parse(R"({"fatals":{"50000":"plugin load failed"},
      "notices":{"57000":"file write failed"},"comment":"ignored"})"), error))
      << error;
  // In order: the root is no object, a kind is no object, a code is no number, a code is one above
  // 65535, a code is negative, a text is no string.
  const char* bad[] = {R"([])", R"({"fatals":[]})", R"({"errors":{"x1":"a"}})", R"({"errors":{"65536":"a"}})",
                       R"({"errors":{"-1":"a"}})", R"({"warnings":{"1":5}})"};
  for (const char* doc : bad) {
    error.clear();
    EXPECT_FALSE(table->init(nlohmann::json::parse(doc), error)) << doc;
    EXPECT_FALSE(error.empty()) << doc;
  }
  // This comes from the first init, so a refused document must leave the earlier definitions in
  // place.
  EXPECT_EQ(table->definition("fatals", 50000), "plugin load failed");
}

TEST(ErrorCodes, SetCountsClearRemovesAndSignalReportsCodes) {
  ErrorCodes* table = ErrorCodes::Instance();
  table->reset();
  std::string error;
  ASSERT_TRUE(table->init(nlohmann::json::parse(R"({"notices":{"57000":"file write failed"}})"), error));
  std::vector<std::vector<uint16_t>> seen;
  // Each signal is stored as its own list, so the test sees how many were sent as well as which
  // codes they named.
  auto connection = table->connectChangedSignal([&](std::vector<uint16_t> codes) { seen.push_back(codes); });

  table->setNotice(57000, "");
  table->setNotice(57000, "");
  table->setError(52010, "first");
  table->setError(52010, "second");
  // An empty text still counts as a raise, which brings the count to 3, but does not overwrite
  // "second".
  table->setError(52010, "");
  table->setFatal(50000, "load");

  ASSERT_TRUE(table->noticeExists(57000));
  const auto notices = table->notices();
  EXPECT_EQ(notices.at(57000).count(), 2u);
  EXPECT_EQ(notices.at(57000).text(), "file write failed") << "an empty text takes the definition";
  const auto errors = table->errors();
  EXPECT_EQ(errors.at(52010).count(), 3u);
  EXPECT_EQ(errors.at(52010).text(), "second") << "an empty text keeps the stored one";
  EXPECT_TRUE(table->fatalExists(50000));
  EXPECT_FALSE(table->errorExists(50000)) << "each kind has its own table";
  EXPECT_FALSE(table->warningExists(57000));

  table->clearError(52010);
  table->clearError(52010);  // not raised any more: no signal
  // Warning 1 was never raised, so this sends no signal either.
  table->clearWarning(1);
  EXPECT_FALSE(table->errorExists(52010));
  EXPECT_TRUE(table->errors().empty());

  // Two raises of the notice, three of the error, one of the fatal and the one clear that removed
  // something make seven signals.
  const std::vector<std::vector<uint16_t>> expected = {{57000}, {57000}, {52010}, {52010},
                                                       {52010}, {50000}, {52010}};
  EXPECT_EQ(seen, expected);
  connection.disconnect();
  table->reset();
}

TEST(ErrorCodes, SlotMayCallBackIntoTheTableAndFailingSlotIsContained) {
  ErrorCodes* table = ErrorCodes::Instance();
  table->reset();
  bool existedInSlot = false;
  auto reader = table->connectChangedSignal([&](std::vector<uint16_t> codes) {
    // Reading the table from inside the slot would hang if the signal were sent under a
    // non-recursive lock. Finding the code also shows that it is stored before the signal goes
    // out.
    existedInSlot = table->errorExists(codes.at(0));
  });
  // The exception must not reach the caller of setError, nor undo the raise.
  auto thrower = table->connectChangedSignal([](std::vector<uint16_t>) { throw std::runtime_error("slot"); });
  EXPECT_NO_THROW(table->setError(1, "x"));
  EXPECT_TRUE(existedInSlot);
  EXPECT_TRUE(table->errorExists(1));
  // The reader slot writes existedInSlot without a lock, so it has to be gone before several
  // threads raise codes.
  reader.disconnect();
  thrower.disconnect();

  // Raising from many threads at once counts every raise.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([table] {
      for (int i = 0; i < 100; ++i) table->setWarning(42, "");
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 100 raises; a lost update would leave the count below 800.
  EXPECT_EQ(table->warnings().at(42).count(), 800u);
  table->reset();
}

namespace {
// Raises fatal 1, error 2, warning 3, notice 4, and code 5 as both an error
// and a notice.
void raiseOneOfEach(ErrorCodes* table) {
  // Starting from an empty table makes the raised set the same on each call.
  table->reset();
  table->setFatal(1, "f");
  table->setError(2, "e");
  table->setWarning(3, "w");
  table->setNotice(4, "n");
  table->setError(5, "e5");
  table->setNotice(5, "n5");
}

// Lists the raised codes kind by kind without merging them, so a code held by two kinds appears
// twice. After raiseOneOfEach the result is 1, 2, 5, 3, 4, 5.
std::vector<uint16_t> raisedCodes(ErrorCodes* table) {
  std::vector<uint16_t> out;
  for (const auto& e : table->fatals()) out.push_back(e.first);
  for (const auto& e : table->errors()) out.push_back(e.first);
  for (const auto& e : table->warnings()) out.push_back(e.first);
  for (const auto& e : table->notices()) out.push_back(e.first);
  return out;
}
}  // namespace

TEST(ErrorCodes, ForcedClearsRemoveCodesOfEveryKindWithOneSignal) {
  ErrorCodes* table = ErrorCodes::Instance();
  struct Case {
    const char* name;
    // When false, the case runs on the table as reset left it.
    bool raise;
    int code;  // -1: clear everything
    bool result;
    std::vector<uint16_t> left;  // fatals, errors, warnings, notices in order
    std::vector<std::vector<uint16_t>> signals;
  };
  // Clearing 5 removes both the error and the notice but reports {5} once. Clearing everything
  // removes six records and reports five codes in a single signal, again with 5 named once.
  const Case cases[] = {
      {"fatal", true, 1, true, {2, 5, 3, 4, 5}, {{1}}},
      {"notice", true, 4, true, {1, 2, 5, 3, 5}, {{4}}},
      {"code held by two kinds", true, 5, true, {1, 2, 3, 4}, {{5}}},
      {"code not raised", true, 9, false, {1, 2, 5, 3, 4, 5}, {}},
      {"everything", true, -1, true, {}, {{1, 2, 3, 4, 5}}},
      {"everything, nothing raised", false, -1, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table->reset();
    if (c.raise) raiseOneOfEach(table);
    std::vector<std::vector<uint16_t>> seen;
    // Connected after the raises, so that seen holds only what the clear sends.
    auto connection = table->connectChangedSignal([&](std::vector<uint16_t> codes) { seen.push_back(codes); });
    // The cast is reached only for codes of zero and above, so -1 never turns into 65535.
    const bool result = c.code < 0 ? table->clearAllErrorForce() : table->clearErrorForce(static_cast<uint16_t>(c.code));
    connection.disconnect();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(raisedCodes(table), c.left);
    EXPECT_EQ(seen, c.signals);
  }
  table->reset();
}

TEST(ErrorCodes, UpdateErrorRetextsARaisedErrorKeepingCountAndTime) {
  ErrorCodes* table = ErrorCodes::Instance();
  table->reset();
  std::vector<std::vector<uint16_t>> seen;
  auto connection = table->connectChangedSignal([&](std::vector<uint16_t> codes) { seen.push_back(codes); });

  table->updateError(53200, "not raised");
  EXPECT_FALSE(table->errorExists(53200)) << "re-texting never raises";
  table->setWarning(53200, "a warning");
  table->updateError(53200, "other kind");
  EXPECT_EQ(table->warnings().at(53200).text(), "a warning") << "only errors are re-texted";

  table->setError(53200, "first");
  table->setError(53200, "first");
  // A copy taken before the update, to compare the count and time with afterwards.
  const qlm::Error raised = table->errors().at(53200);
  // Drops the signals of the warning and of the two raises, leaving only those of the updates.
  seen.clear();
  table->updateError(53200, "second");
  table->updateError(53200, "second");  // same text: no signal
  table->updateError(53200, "");        // empty: the stored text stays
  connection.disconnect();

  const qlm::Error updated = table->errors().at(53200);
  EXPECT_EQ(updated.text(), "second");
  EXPECT_EQ(updated.count(), raised.count());
  EXPECT_EQ(updated.getTimePoint(), raised.getTimePoint());
  // Three updates, one signal: only the first one changed the text.
  EXPECT_EQ(seen, (std::vector<std::vector<uint16_t>>{{53200}}));
  table->reset();
}
