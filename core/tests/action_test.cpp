// Actions: time-outs, suspension, finish delays, cancellation and external
// over ids, on the real thread pool and timer thread.
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/action_manager.h"
#include "core/nplugin.h"
#include "support/core_test_support.h"
#include "support/log_capture.h"
#include "utils/thread_pool.h"

namespace {

using qlm::core::Action;
using qlm::core::ActionManager;
using qlm::protocol::Message_Action;

// Every test uses its own plug-in name, so the keys never collide.
Action* newAction(const std::string& plugin, std::atomic<int>* started = nullptr) {
  // The suffix makes the key under which the manager finds the action from the plug-in name and
  // "act". The lambda keeps only the pointer, so a counter passed in must outlive the start
  // function's run.
  return ActionManager::Instance()->createAction(plugin + "_act", [started](Message_Action*) {
    if (started) ++*started;
  });
}

// A timeout of 0 stands for no time limit, so request(0, 150) has only a finish delay.
Message_Action request(int timeout, uint32_t finishDelay = 0, int externalId = -1) {
  Message_Action r;
  r.set_timeout(timeout);
  r.set_finish_delay(finishDelay);
  r.set_external_over_id(externalId);
  return r;
}

TEST(Actions, StartRunsTheStartFunctionOnThePool) {
  std::atomic<int> started{0};
  Action* action = newAction("StartPool", &started);
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->status(), qlm::core::Idle);
  const auto r = request(0);
  action->start(&r);
  // The status is already Running when start returns, while the start function runs on a pool
  // thread and has to be waited for.
  EXPECT_EQ(action->status(), qlm::core::Running);
  EXPECT_TRUE(core_test::waitUntil([&] { return started.load() == 1; }));
  EXPECT_EQ(action->remainingTimeoutMs(), 0u);
}

// A restart while start functions still read their request: each start
// function sees the request of its own start, whole (the thread sanitizer
// reports a start function reading what a restart writes).
TEST(Actions, RestartsDoNotChangeTheRequestAStartFunctionReads) {
  std::atomic<int> torn{0};
  std::atomic<int> runs{0};
  Action* action = ActionManager::Instance()->createAction("Restart_act", [&](Message_Action* r) {
    for (int i = 0; i < 200; ++i) {
      // Each round writes the same number into both fields, so a difference means that the request
      // mixes two starts. Reading 200 times widens the overlap with later restarts.
      if (r->result() != r->external_over_id()) ++torn;
    }
    ++runs;
  });
  for (int round = 0; round < 200; ++round) {
    Message_Action r;
    r.set_result(round);
    r.set_external_over_id(round);
    action->start(&r);
  }
  // The lambda refers to the local counters, so every run has to be over before the test ends.
  ASSERT_TRUE(core_test::waitUntil([&] { return runs.load() == 200; }));
  EXPECT_EQ(torn.load(), 0);
}

TEST(Actions, ExpiredTimeoutEndsTheActionAsOvertime) {
  Action* action = newAction("Timeout");
  std::atomic<int> overtimes{0};
  action->setOverTimeFunc([&] { ++overtimes; });
  // The capture is set up before the start so that it is there when the time-out is logged.
  qlm_test::LogCapture log;
  const auto r = request(100);
  action->start(&r);
  ASSERT_TRUE(core_test::waitUntil([&] { return action->status() == qlm::core::Overtime; }));
  // Checked without waiting, so the call-back must have run by the time the status reads Overtime.
  EXPECT_EQ(overtimes.load(), 1);
  // Pins the numeric value of the status as well as its name.
  EXPECT_EQ(static_cast<int>(action->status()), 7);
  EXPECT_NE(log.text().find("[Text][Action Timeout_act timeover!]"), std::string::npos);
}

TEST(Actions, SuspensionStopsTheTimeoutFromCounting) {
  Action* action = newAction("Suspend");
  qlm_test::LogCapture log;
  const auto r = request(10000);
  action->start(&r);
  EXPECT_EQ(action->remainingTimeoutMs(), 10000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  action->suspend();
  const uint64_t first = action->remainingTimeoutMs();
  // The sleep lasts at least 30 ms, hence 10000 - 30 = 9970 at most. The lower bound leaves almost
  // five seconds for a slow machine.
  EXPECT_LE(first, 9970u);
  EXPECT_GT(first, 5000u);
  EXPECT_EQ(action->status(), qlm::core::Suspended);
  EXPECT_NE(log.text().find("Suspend Action : Suspend_act, remain " + std::to_string(first) + " ms"),
            std::string::npos);

  action->resume();
  EXPECT_EQ(action->status(), qlm::core::Running);
  // The resume must log the same remainder that the suspension reported, which shows that nothing
  // was counted in between.
  EXPECT_NE(log.text().find("Resume Action : Suspend_act " + std::to_string(first)), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  action->suspend();
  // Only the time since the resume counts the second time.
  EXPECT_LE(action->remainingTimeoutMs(), first - 30);
  // The values are unsigned; `first` was checked above to exceed 5000, so this subtraction does
  // not wrap.
  EXPECT_GT(action->remainingTimeoutMs(), first - 5000);
  action->cancel();
}

TEST(Actions, WithoutTimeoutSuspendAndResumeLogNothing) {
  Action* action = newAction("NoTimeout");
  const auto r = request(0);
  action->start(&r);
  // Capturing begins after the start, so only output from the suspension and the resume can fail
  // the test.
  qlm_test::LogCapture log;
  action->suspend();
  action->resume();
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(action->status(), qlm::core::Running);
}

TEST(Actions, FinishTakesEffectAfterTheFinishDelay) {
  Action* action = newAction("FinishDelay");
  std::atomic<int> finishes{0};
  action->setFinishFunc([&] { ++finishes; });
  const auto r = request(0, 150);
  action->start(&r);
  action->finish();
  // The finish call-back runs inside finish itself; only the change of status waits for the delay.
  EXPECT_EQ(finishes.load(), 1);
  EXPECT_EQ(action->status(), qlm::core::Running);
  ASSERT_TRUE(core_test::waitUntil([&] { return action->status() == qlm::core::Finished; }));
}

TEST(Actions, CancelDuringTheFinishDelayWins) {
  Action* cancelled = newAction("CancelDelay");
  Action* witness = newAction("CancelWitness");
  const auto r = request(0, 60);
  cancelled->start(&r);
  witness->start(&r);
  cancelled->finish();
  witness->finish();
  // The finish is already pending here, and the cancellation must override it at once.
  cancelled->cancel();
  EXPECT_EQ(cancelled->status(), qlm::core::Canceled);
  // The witness's delay ends no earlier than the cancelled one's would have.
  ASSERT_TRUE(core_test::waitUntil([&] { return witness->status() == qlm::core::Finished; }));
  // The check before the wait cannot show a late finish overwriting the status; this one can,
  // since the delay has run out.
  EXPECT_EQ(cancelled->status(), qlm::core::Canceled);
}

TEST(Actions, OperationsOutsideTheirStatesDoNothing) {
  Action* action = newAction("Idle");
  std::atomic<int> calls{0};
  // Both call-backs share one counter, so a single zero shows that neither ran. No finish
  // call-back is set, so for finish only the status tells.
  action->setCancelFunc([&] { ++calls; });
  action->setResumeFunc([&] { ++calls; });
  action->cancel();
  action->resume();
  action->finish();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(action->status(), qlm::core::Idle);
}

TEST(Actions, ExternalOverIdGatesTheStartAndFinishesWaitingActions) {
  auto* manager = ActionManager::Instance();
  Action* action = newAction("External");
  std::atomic<int> finishes{0};
  action->setFinishFunc([&] { ++finishes; });
  const auto r = request(0, 0, 5);
  {
    qlm_test::LogCapture log;
    // An id the manager has not been told about refuses the start: the result is null and the
    // action stays Idle.
    EXPECT_EQ(manager->startAction("External", "act", &r), nullptr);
    EXPECT_EQ(action->status(), qlm::core::Idle);
    EXPECT_NE(log.text().find("[Text][Can not find external over id 5 in action External_act]"), std::string::npos);
  }
  // Making the id known, even as false, is enough to allow the start; true is what finishes the
  // action.
  manager->updateExternalOverId(5, false);
  EXPECT_EQ(manager->startAction("External", "act", &r), action);
  EXPECT_EQ(action->status(), qlm::core::Running);
  manager->updateExternalOverId(5, true);
  // Read without waiting, so updateExternalOverId must call the finish call-back before it
  // returns.
  EXPECT_EQ(finishes.load(), 1);
  ASSERT_TRUE(core_test::waitUntil([&] { return action->status() == qlm::core::Finished; }));

  // Once over, a start finishes at once; finish acts only on a running action.
  qlm_test::LogCapture log;
  EXPECT_EQ(manager->startAction("External", "act", &r), action);
  EXPECT_NE(log.text().find("The external over id 5 is true, directly finished!"), std::string::npos);
  EXPECT_EQ(finishes.load(), 1);
}

TEST(Actions, RegistryRefusesDuplicatesAndNamesResults) {
  auto* manager = ActionManager::Instance();
  Action* first = newAction("Registry");
  ASSERT_NE(first, nullptr);
  qlm_test::LogCapture log;
  // The second creation under the same key returns null instead of the existing action.
  EXPECT_EQ(newAction("Registry"), nullptr);
  EXPECT_NE(log.text().find("[Text][createAction: Registry_act action has been created]"), std::string::npos);
  EXPECT_FALSE(manager->cancelAction("Registry", "missing"));
  EXPECT_NE(log.text().find("[Text][Can not find action : Registry_missing]"), std::string::npos);

  auto r = request(0);
  // The result 9 is set only in the request, and the message given to finishAction carries a
  // different name. The stored result must therefore take its number from the request and its name
  // from the action, without the plug-in prefix.
  r.set_result(9);
  first->start(&r);
  qlm::protocol::Message_ActionResult result;
  result.set_action_name("something else");
  EXPECT_TRUE(manager->finishAction("Registry", "act", &result));
  qlm::protocol::Message_ActionResult stored;
  first->getResult(stored);
  EXPECT_EQ(stored.action_name(), "act");
  EXPECT_EQ(stored.result(), 9);
}

TEST(Actions, PluginShorthandsUseTheInstanceName) {
  class Plain : public qlm::NPluginInterface {
    void loadFromConfigFile() override {}
    void setSubscriberCallBack() override {}
    void run() override {}
  } plugin;
  // The name has to be set before createAction, because it becomes the first part of the key
  // "Shorthand_move".
  plugin.setName("Shorthand");
  Action* action = plugin.createAction("move", [](Message_Action*) {});
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->name(), "Shorthand_move");
  const auto r = request(0);
  action->start(&r);
  plugin.suspendAction("move");
  EXPECT_EQ(action->status(), qlm::core::Suspended);
  // The action is still suspended here, so failing must also work from that state and not only
  // from Running.
  plugin.failAction("move");
  EXPECT_EQ(action->status(), qlm::core::Failed);
}

TEST(Actions, ManyArmedTimeoutsLeaveThePoolFree) {
  const auto r = request(60000);
  std::vector<Action*> actions;
  for (int i = 0; i < 100; ++i) {
    Action* action = newAction("Many" + std::to_string(i));
    action->start(&r);
    actions.push_back(action);
  }
  // If each armed time-out held a pool thread while waiting, a hundred of them at 60000 ms could
  // keep this task from running within the ten seconds allowed.
  auto probe = qlm::utils::ThreadPool::Instance()->enqueue([] { return 1; });
  EXPECT_EQ(probe.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Uncancelled, the actions would stay armed for up to a minute, into whatever tests run next.
  for (Action* action : actions) action->cancel();
}

}  // namespace
