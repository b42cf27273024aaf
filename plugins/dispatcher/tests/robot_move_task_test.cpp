// The move task as the robot receives it: golden texts, byte for byte, and
// the map-switch step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "orders/order_ids.h"
#include "planning/numeric.h"
#include "support/json_generator.h"
#include "support/move_task_members.h"
#include "traffic/robot_move_task.h"

namespace {

using dispatcher_test::allMembers;
using nlohmann::json;

// Anchored at both ends, lowercase hex only. The third group must start with 4 (the version) and
// the fourth with 8, 9, a or b (the variant bits), so a random hex string of the right length does
// not pass by shape alone.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Each case changes a default task through its setter and compares the dumped text as a whole. The
// JSON library keeps object keys sorted, so the texts are stable: binTask comes before goodsId
// whatever order the members were set in. The keys id, percentage, source_id and task_id appear in
// every text, even when their values are empty.
TEST(RobotMoveTaskTest, SentTextsMatchTheGoldenTexts) {
  struct Case {
    const char* what;
    std::function<void(RobotMoveTask&)> set;
    const char* text;
  };
  // The first cases pin how the percentage is written: 0.5 stays 0.5, while 0.9999999 and 1.2 both
  // come out as 1.0.
  const std::vector<Case> cases = {
      {"default", [](RobotMoveTask&) {}, R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"half", [](RobotMoveTask& t) { t.percentage = 0.5; },
       R"({"id":"","percentage":0.5,"source_id":"","task_id":""})"},
      {"almost whole", [](RobotMoveTask& t) { t.percentage = 0.9999999; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"beyond whole", [](RobotMoveTask& t) { t.percentage = 1.2; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"bin location as id",
       [](RobotMoveTask& t) {
         // Both id and bin_location are set here. The text carries "Bin-3" under the key id and
         // LM3 appears nowhere, while source_id keeps its own point LM2.
         t.id = "LM3";
         t.source_id = "LM2";
         t.bin_location = "Bin-3";
         t.binTask = "load";
         t.goodsId = "g1";
         t.operation = "JackLoad";
         t.script_name = "s.py";
         t.task_id = "t1";
       },
       R"({"binTask":"load","goodsId":"g1","id":"Bin-3","operation":"JackLoad","percentage":1.0,"script_name":"s.py","source_id":"LM2","task_id":"t1"})"},
      {"recognize unset", [](RobotMoveTask& t) { t.recognize = -1; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"recognize off", [](RobotMoveTask& t) { t.recognize = 0; },
       R"({"id":"","percentage":1.0,"recognize":false,"source_id":"","task_id":""})"},
      {"recognize on", [](RobotMoveTask& t) { t.recognize = 2; },
       R"({"id":"","percentage":1.0,"recognize":true,"source_id":"","task_id":""})"},
      {"reach angle unset", [](RobotMoveTask& t) { t.reach_angle = -1.0; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"reach angle zero", [](RobotMoveTask& t) { t.reach_angle = 0.0; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"reach angle pi", [](RobotMoveTask& t) { t.reach_angle = qlm::algorithm::PI; },
       R"({"id":"","percentage":1.0,"reach_angle":3.141592653589793,"source_id":"","task_id":""})"},
      {"script args array", [](RobotMoveTask& t) { t.script_args = json::array({1, 2}); },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"script args text", [](RobotMoveTask& t) { t.script_args = "x"; },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"script args empty object", [](RobotMoveTask& t) { t.script_args = json::object(); },
       R"({"id":"","percentage":1.0,"script_args":{},"source_id":"","task_id":""})"},
      {"operation args on top, own percentage wins",
       [](RobotMoveTask& t) {
         // The arguments' members are lifted to the top level of the text, so dispatcherArgs
         // stands beside id. Both sides bring a percentage, and the task's 0.5 must win over the
         // 0.3 in the arguments.
         t.percentage = 0.5;
         t.editOperationArgs() = {{"dispatcherArgs", {{"curSection", 1}, {"totalSection", 3}}}, {"percentage", 0.3}};
       },
       R"({"dispatcherArgs":{"curSection":1,"totalSection":3},"id":"","percentage":0.5,"source_id":"","task_id":""})"},
      {"operation args not an object", [](RobotMoveTask& t) { t.editOperationArgs() = json::array({"a"}); },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
      {"kept at home",
       [](RobotMoveTask& t) {
         // Six members that the dispatcher uses itself. The expected text is the one of the
         // default task, so writing any of them to the robot would fail here.
         t.source_point_id = 1;
         t.target_point_id = 2;
         t.start_percentage = 0.2;
         t.remaining_length = 2.5;
         t.stop_at_end = 1;
         t.switch_map = "B";
       },
       R"({"id":"","percentage":1.0,"source_id":"","task_id":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new task for every case, so that nothing an earlier setter wrote can leak into the next
    // text.
    RobotMoveTask task;
    c.set(task);
    EXPECT_EQ(task.toJSON().dump(), c.text);
  }
}

// Two steps made from the same arguments must differ in their task ids. Since that id is random,
// it is checked by its shape and then spliced into the expected text.
TEST(RobotMoveTaskTest, MapSwitchStepCarriesTheScriptAndAFreshId) {
  RobotMoveTask a;
  a.generateSwitchMapTask(11, "SM11", "m2", "B");
  RobotMoveTask b;
  b.generateSwitchMapTask(11, "SM11", "m2", "B");
  EXPECT_TRUE(std::regex_match(a.task_id, kUuid4)) << a.task_id;
  EXPECT_NE(a.task_id, b.task_id);
  // task_id sorts last among the keys, which lets the drawn id be appended at the end of the fixed
  // text. The map name m2 travels inside script_args, next to the point's name.
  EXPECT_EQ(a.toJSON().dump(),
            R"({"id":"SELF_POSITION","operation":"Script","percentage":1.0,"script_args":{"map":"m2","switchPoint":"SM11"},)"
            R"("script_name":"syspy/switchMap.py","source_id":"SELF_POSITION","task_id":")" +
                a.task_id + R"("})");
  // The step begins and ends on point 11, so nothing remains to be driven. These members and the
  // area name B are not part of the sent text and have to be checked on the task itself.
  EXPECT_EQ(a.source_point_id, 11);
  EXPECT_EQ(a.target_point_id, 11);
  EXPECT_EQ(a.stop_at_end, 1);
  EXPECT_EQ(a.switch_map, "B");
  EXPECT_EQ(a.remaining_length, 0.0);
}

// Ids are drawn per thread: each thread's generator is seeded on its own,
// so threads that start together must still never hand out the same id.
TEST(RobotMoveTaskTest, NewIdsAreVersionFourUuidsNeverRepeatedWithinOrAcrossThreads) {
  // Four threads with 20000 ids each give 80000 ids, which the check below compares against one
  // another.
  constexpr size_t kThreads = 4;
  constexpr size_t kEach = 20000;
  // Sized before the first thread starts. Each thread appends to its own inner vector, so no lock
  // is needed; growing the outer vector while threads run would move the vectors they write to.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // The index is captured by value, because the loop goes on changing t while the thread is
    // already running.
    threads.emplace_back([&drawn, t] {
      for (size_t i = 0; i < kEach; ++i) drawn[t].push_back(newUuid());
    });
  }
  // Joining makes the threads' writes visible to this one, so the ids may be read only after this
  // loop. A thread destroyed without being joined would end the process.
  for (std::thread& thread : threads) thread.join();
  std::unordered_set<std::string> seen;
  for (const auto& ids : drawn) {
    for (const std::string& id : ids) {
      // The assertions stop at the first bad id, so a broken generator does not report thousands
      // of failures. An insert that returns false in second has found the id already drawn, by
      // this thread or another.
      ASSERT_TRUE(std::regex_match(id, kUuid4)) << id;
      ASSERT_TRUE(seen.insert(id).second) << "repeated: " << id;
    }
  }
}

// This comparison is stricter than json's operator==, which calls 1 and 1.0 equal, and 0.0 and
// -0.0 too. In the other direction it accepts a NaN as identical to itself, which operator== does
// not. For binary values the subtype counts as well as the bytes.
TEST(RobotMoveTaskTest, IdenticalJsonTellsTypesAndBitsApart) {
  const double nan = std::nan("");
  const struct {
    json a;
    json b;
    bool identical;
  } cases[] = {
      {json(), json(), true},
      {json(1), json(1.0), false},
      {json(1), json(1u), false},
      {json(0.0), json(-0.0), false},
      {json(nan), json(nan), true},
      {json(0.5), json(0.5), true},
      {json("a"), json("a"), true},
      {json("a"), json("b"), false},
      {json(true), json(1), false},
      {json::object(), json(), false},
      {json::object(), json::array(), false},
      {json{{"a", 1}, {"b", {1, 2.0}}}, json{{"a", 1}, {"b", {1, 2.0}}}, true},
      {json{{"a", 1}, {"b", {1, 2.0}}}, json{{"a", 1}, {"b", {1, 2}}}, false},
      {json{{"a", 1}}, json{{"b", 1}}, false},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 1}}, false},
      {json{1, 2}, json{1, 2, 3}, false},
      {json::binary({1, 2}, 3), json::binary({1, 2}, 3), true},
      {json::binary({1, 2}, 3), json::binary({1, 2}), false},
  };
  // Asked both ways round, since the answer must not depend on which value comes first, for
  // instance when one object holds a key more than the other.
  for (const auto& c : cases) {
    EXPECT_EQ(identicalJson(c.a, c.b), c.identical) << c.a.dump() << " " << c.b.dump();
    EXPECT_EQ(identicalJson(c.b, c.a), c.identical) << c.b.dump() << " " << c.a.dump();
  }
}

// The compare as it was written first, walking the library's iterators:
// the reference the container walk must agree with.
bool identicalJsonByIterators(const json& a, const json& b) {
  // Integer, unsigned and float are separate types here, so 1, 1u and 1.0 already part at this
  // line. Below it both values have the same type, and the typed reads do not convert anything.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::object: {
      // The loop watches the end of a alone; without equal sizes y could run past the end of b.
      if (a.size() != b.size()) return false;
      for (auto x = a.cbegin(), y = b.cbegin(); x != a.cend(); ++x, ++y) {
        // Objects are walked in key order, so equal objects meet the same key at the same step.
        // With a and b against a and c, the walk stops at the second key.
        if (x.key() != y.key() || !identicalJsonByIterators(*x, *y)) return false;
      }
      return true;
    }
    case json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (auto x = a.cbegin(), y = b.cbegin(); x != a.cend(); ++x, ++y) {
        if (!identicalJsonByIterators(*x, *y)) return false;
      }
      return true;
    }
    case json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case json::value_t::number_integer:
      return a.get<int64_t>() == b.get<int64_t>();
    case json::value_t::number_unsigned:
      return a.get<uint64_t>() == b.get<uint64_t>();
    case json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // Compares the bits and not the numbers: 0.0 and -0.0 differ, while a NaN equals another
      // with the same bits.
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::value_t::binary:
      // The library's comparison of binary values covers the subtype too, including whether one is
      // set.
      return a.get_binary() == b.get_binary();
    case json::value_t::null:
    case json::value_t::discarded:
      return true;
  }
  // Every enumerator returns above. This line gives the function a result for a value outside the
  // enumeration.
  return false;
}

TEST(RobotMoveTaskTest, IdenticalJsonAgreesWithTheIteratorWalkOnGeneratedDocuments) {
  // A constant seed starts the generator the same way in every run, so a failing round can be met
  // again.
  dispatcher_test::JsonGenerator generate(20261216);
  size_t identical = 0;
  size_t different = 0;
  for (int round = 0; round < 20000; ++round) {
    const json a = generate.document(3);
    // Every fourth round compares a document with its own copy, which gives 5000 identical rounds.
    // The other 15000 use a changed document, and the reference decides whether the change left
    // anything different.
    const json b = round % 4 == 0 ? a : generate.changed(a);
    const bool expected = identicalJsonByIterators(a, b);
    ASSERT_EQ(identicalJson(a, b), expected) << a.dump() << " " << b.dump();
    ASSERT_EQ(identicalJson(b, a), identicalJsonByIterators(b, a)) << b.dump() << " " << a.dump();
    // The conditional yields one of the two counters itself, not its value, so the increment
    // reaches the counter.
    ++(expected ? identical : different);
  }
  // Both answers were given often.
  EXPECT_GT(identical, 5000u);
  // Guards against a run that proves little: if nearly all documents were the same, a compare that
  // answers true too readily would go unnoticed.
  EXPECT_GT(different, 5000u);
}

// Written over whatever it held, a value ends as a plain copy leaves it,
// and the source stays as it was: documents of the same shape with other
// numbers, types or strings, other keys, longer and shorter arrays, and
// unrelated documents.
TEST(RobotMoveTaskTest, CopyInPlaceLeavesWhatAPlainCopyLeaves) {
  const double nan = std::nan("");
  const struct {
    json from;
    json to;
  } cases[] = {
      {json(1.0), json(1)},
      {json(1), json(1.0)},
      {json(1u), json(-1)},
      {json(-0.0), json(0.0)},
      {json(nan), json(0.5)},
      {json("long enough to live on the heap, not in the string"), json("short")},
      {json(""), json("long enough to live on the heap, not in the string")},
      {json::binary({1, 2}, 3), json::binary({1}, 1)},
      {json::binary({1, 2}), json(true)},
      {json{{"a", 1}, {"b", {1, 2.0}}}, json{{"a", 1.0}, {"b", {1, 2, 3}}}},
      {json{{"a", 1}, {"c", 2}}, json{{"a", 1}, {"b", 2}}},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 1}}},
      {json::object(), json::array()},
      {json::array(), json{1, {{"x", 1}}}},
      {json(), json{{"a", 1}}},
  };
  // The target is taken by value, so the table's entries stay usable for the reverse check. A
  // failed assertion leaves only this call; the remaining pairs are still checked.
  auto check = [](const json& from, json to) {
    // A separate copy taken before the assignment. Comparing from with itself afterwards could not
    // show that the assignment had altered it.
    const json source = from;
    assignJsonInPlace(to, from);
    ASSERT_TRUE(identicalJson(to, source)) << source.dump() << " -> " << to.dump();
    ASSERT_TRUE(identicalJson(from, source)) << source.dump() << " -> " << from.dump();
  };
  for (const auto& c : cases) {
    // Each pair runs in both directions, so one entry covers, for example, a long string over a
    // short one and a short one over a long one.
    check(c.from, c.to);
    check(c.to, c.from);
  }
  dispatcher_test::JsonGenerator generate(20261217);
  for (int round = 0; round < 20000; ++round) {
    const json a = generate.document(3);
    // One round in five writes over an unrelated document; the others use a changed version of a,
    // where much of the old value can match the new one.
    const json b = round % 5 == 0 ? generate.document(3) : generate.changed(a);
    check(a, b);
    check(b, a);
  }
}

// The copy over an earlier copy leaves what a plain copy leaves, whatever
// the earlier copy held: the same tasks, the tasks before them, others,
// more or fewer, JSON that compares equal but is written otherwise.
TEST(RobotMoveTaskTest, CopyOverAnEarlierCopyEqualsAPlainCopy) {
  // Gives many members a value of its own, the unsent ones included, so that a member left out by
  // the copy shows up in the comparison.
  auto task = [](const std::string& id, json args) {
    RobotMoveTask t;
    t.task_id = id;
    t.id = "LM" + id;
    t.source_id = "LM0";
    t.source_point_id = 1;
    t.target_point_id = 2;
    t.operation = "Wait";
    t.editOperationArgs() = std::move(args);
    t.percentage = 0.5;
    t.start_percentage = 0.25;
    t.remaining_length = 3.0;
    t.reach_angle = 1.5;
    t.stop_at_end = 1;
    t.recognize = 0;
    t.switch_map = "B";
    return t;
  };
  // The four tasks cover the kinds of arguments: two objects, none at all, and an array.
  const std::vector<RobotMoveTask> source = {
      task("a", {{"dispatcherArgs", {{"startP", 0.0}, {"endP", 0.5}}}, {"n", 1}}),
      task("b", {{"dispatcherArgs", {{"startP", 0.5}, {"endP", 1.0}}}, {"n", 1}}), task("c", nullptr),
      task("d", json::array({1, "x"}))};
  // Equal by json's operator==, written otherwise.
  RobotMoveTask asFloat = source[0];
  // 1.0 equals the source's 1 under operator==. A copy that skipped arguments because they compare
  // equal would leave 1.0 behind and send another text.
  asFloat.editOperationArgs()["n"] = 1.0;
  RobotMoveTask negativeZero = source[0];
  negativeZero.editOperationArgs()["dispatcherArgs"]["startP"] = -0.0;
  RobotMoveTask changed = source[1];
  // Keeps the task id b but differs in other members, so finding the same task_id in the target is
  // no reason to leave a task as it is.
  changed.script_args = {{"map", "m"}};
  changed.id.clear();
  changed.percentage = 0.75;
  RobotMoveTask other = task("z", {{"q", true}});
  // out starts as before and receives source[from] up to, but not including, source[to]. With from
  // 2 and to 4 it must end with tasks c and d alone.
  const struct {
    const char* what;
    std::vector<RobotMoveTask> before;
    size_t from;
    size_t to;
  } cases[] = {
      {"into nothing", {}, 0, 4},
      {"the same", source, 0, 4},
      {"the front finished", source, 2, 4},
      {"tasks added behind", {source[1]}, 1, 4},
      {"fewer", source, 0, 1},
      {"none", source, 0, 0},
      {"changed", {source[0], changed, source[2]}, 0, 3},
      {"shifted and changed", {source[0], changed, source[2]}, 1, 4},
      {"an integer written as a float", {asFloat, source[1]}, 0, 2},
      {"a zero written negative", {negativeZero}, 0, 1},
      {"shifted and written otherwise", {source[3], asFloat, negativeZero}, 0, 2},
      {"others", {other, other, other, other, other}, 0, 2},
      {"repeated ids", {source[2], source[2], source[1], source[1]}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RobotMoveTask> out = c.before;
    assignMoveTasks(out, source.data() + c.from, source.data() + c.to);
    const std::vector<RobotMoveTask> plain(source.begin() + static_cast<std::ptrdiff_t>(c.from),
                                           source.begin() + static_cast<std::ptrdiff_t>(c.to));
    // Stops here on a length mismatch, because the loop indexes both vectors by the size of out.
    ASSERT_EQ(out.size(), plain.size());
    for (size_t i = 0; i < out.size(); ++i) {
      // allMembers compares the members themselves; the dumped text beside it catches numbers that
      // are equal but written differently, such as 1 and 1.0.
      EXPECT_EQ(allMembers(out[i]), allMembers(plain[i])) << i;
      EXPECT_EQ(out[i].toJSON().dump(), plain[i].toJSON().dump()) << i;
    }
  }
}

// Copies of a task share its arguments, and a change through one task
// never reaches another. Random runs of copies (some into arguments the
// task alone held, kept in place to be changed next), moves, erasures, edits
// (whole, of one member, and some changing nothing), new arguments of
// their own, shared ones and none, over a few tasks: every task's
// arguments stay what plain copies of the same runs give, and the shared
// ones are never changed.
TEST(RobotMoveTaskTest, SharedArgumentsChangeOnlyInTheTaskEdited) {
  dispatcher_test::JsonGenerator generate(20261218);
  std::mt19937 random(20261218);
  // n must not be zero, as it is the divisor. The pool of shared arguments is therefore filled
  // before its size is passed in.
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  constexpr size_t kTasks = 5;
  std::vector<RobotMoveTask> tasks(kTasks);
  std::vector<json> plain(kTasks);  // what plain copies of the same run hold
  // Arguments handed out to share, with what they held then.
  std::vector<std::pair<std::shared_ptr<const json>, json>> shared;
  // Count how often the two interesting situations really came up, so that the run cannot pass
  // without having met them.
  size_t shares = 0;
  size_t keptInPlace = 0;
  for (int step = 0; step < 20000; ++step) {
    const size_t i = pick(kTasks);
    const size_t j = pick(kTasks);
    switch (pick(10)) {
      case 0:
        if (i != j) {
          assignMoveTask(tasks[i], tasks[j]);
          plain[i] = plain[j];
          // Null arguments are left out of the count, as there is nothing to share in them.
          if (!plain[i].is_null()) shares += tasks[i].sharesOperationArgsWith(tasks[j]) ? 1 : 0;
        }
        break;
      case 1:
        // A copy whose arguments are changed next, as a route's pieces are.
        if (i != j) {
          // The address is remembered to tell later whether the same json object was reused or a
          // new one was allocated.
          const json* before = &tasks[i].operationArgs();
          const bool alone = std::none_of(tasks.begin(), tasks.end(), [&](const RobotMoveTask& t) {
            return &t != &tasks[i] && t.sharesOperationArgsWith(tasks[i]);
          });
          // Keeping the old object is expected when no other task and no entry of shared holds it,
          // and when both sides have arguments. Writing into an object with another holder would
          // change that holder's value as well.
          const bool keeps = alone && !tasks[i].operationArgs().is_null() && !tasks[j].operationArgs().is_null() &&
                             std::none_of(shared.begin(), shared.end(),
                                          [&](const auto& handed) { return handed.first.get() == before; });
          assignMoveTaskKeepingArgs(tasks[i], tasks[j]);
          plain[i] = plain[j];
          if (keeps) {
            ASSERT_EQ(&tasks[i].operationArgs(), before) << "step " << step << ": arguments held alone were freed";
            ++keptInPlace;
          }
          // About half of the copies are edited at once. This shows whether the kept object is
          // really separate from the arguments of tasks[j].
          if (pick(2) == 0 && tasks[i].operationArgs().is_object()) {
            tasks[i].editOperationArgs()["piece"] = static_cast<double>(step);
            plain[i]["piece"] = static_cast<double>(step);
          }
        }
        break;
      case 2:
        // i may equal j here, so plain self-assignment is covered as well.
        tasks[i] = tasks[j];
        plain[i] = plain[j];
        break;
      case 3:
        if (i != j) {
          tasks[i] = std::move(tasks[j]);
          plain[i] = std::move(plain[j]);
          // A task that was moved from is expected to hold null arguments.
          plain[j] = nullptr;
        }
        break;
      case 4: {
        // An erasure moves the tasks behind it forward.
        tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(i));
        // Refills the vector to kTasks, which the index picks and the check after each step rely
        // on.
        tasks.emplace_back();
        plain.erase(plain.begin() + static_cast<std::ptrdiff_t>(i));
        plain.emplace_back();
        break;
      }
      case 5:
        tasks[i].editOperationArgs() = generate.changed(tasks[i].operationArgs());
        // The expected value is read back from the edited task, so this step tests that the other
        // tasks keep theirs, not the edit itself.
        plain[i] = tasks[i].operationArgs();
        break;
      case 6:
        if (tasks[i].operationArgs().is_object() && !tasks[i].operationArgs().empty()) {
          // Changes the first member through a reference into the arguments. Other tasks that
          // shared the object before must still show the old member.
          json& member = tasks[i].editOperationArgs().begin().value();
          member = generate.changed(member);
          plain[i] = tasks[i].operationArgs();
        } else {
          tasks[i].setOperationArgs(generate.document(2));
          plain[i] = tasks[i].operationArgs();
        }
        break;
      case 7:
        // A new value is added in about a third of the draws, so the same pointer is often handed
        // to several tasks.
        if (shared.empty() || pick(3) == 0) {
          json args = generate.document(2);
          // The second half of the pair is an independent copy, against which the shared value is
          // checked after every step.
          shared.emplace_back(std::make_shared<json>(args), args);
        }
        tasks[i].shareOperationArgs(shared[pick(shared.size())].first);
        plain[i] = tasks[i].operationArgs();
        break;
      case 8:
        tasks[i].clearOperationArgs();
        plain[i] = nullptr;
        break;
      default:
        // Read through a const task only: nothing is unshared.
        (void)static_cast<const RobotMoveTask&>(tasks[i]).operationArgs().dump();
        break;
    }
    // All tasks are compared after every step, not just tasks[i], because a sharing mistake shows
    // in a task the step did not touch.
    for (size_t k = 0; k < kTasks; ++k) {
      ASSERT_TRUE(identicalJson(tasks[k].operationArgs(), plain[k]))
          << "step " << step << " task " << k << ": " << tasks[k].operationArgs().dump() << " vs " << plain[k].dump();
    }
    for (const auto& handed : shared) {
      ASSERT_TRUE(identicalJson(*handed.first, handed.second)) << "step " << step << ": a shared value changed";
    }
  }
  EXPECT_GT(shares, 50u) << "the runs must copy arguments over";
  EXPECT_GT(keptInPlace, 50u) << "the runs must copy into arguments held alone";
}

}  // namespace
