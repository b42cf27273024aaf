// The scripts' API driven through the real host: a connection script loads
// fixture plug-ins, calls their services, wires a topic, binds events, runs
// tasks, and prints "ok <label>" or "FAIL <label>" for each check.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/host_process.h"

namespace {

using host_test::countOf;
using host_test::InstallTree;
using host_test::startQlm;
using host_test::waitUntil;
using host_test::writeText;
namespace fs = std::filesystem;

// Helpers every test script starts with.
const char kPrelude[] = R"lua(
function say(text) print(text) io.stdout:flush() end
function check(cond, label) if cond then say("ok " .. label) else say("FAIL " .. label) end end
-- Waits until the global flag `name` is set by an event function.
function waitFor(name)
  for i = 1, 500 do
    if _G[name] then return true end
    qlm.sleep(10)
  end
  return false
end
)lua";

// Runs each test's Lua script inside a real host process and judges it by its output. SetUp puts
// the two fixture plug-ins into the install tree; run adds the prelude and a closing "DONE",
// starts the host with the script, ends it with SIGTERM and counts the "ok " and "FAIL " texts.
// The number given to run must match the checks the script reaches, so a changed script needs its
// count changed as well.
class HostLuaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HostFixSingle", "HostFixMany"}) {
      fs::copy_file(fs::path(QLM_HOST_FIXTURE_DIR) / (std::string(name) + ".so"),
                    fs::path(tree_.path("plugins")) / (std::string(name) + ".so"));
    }
  }

  // Runs `script` as connection script T; returns the output once "DONE"
  // was printed, and ends the host.
  std::string run(const std::string& script, size_t checks) {
    // "DONE" comes last, so a script that breaks off with an error never prints it and the wait
    // below fails.
    writeText(tree_.path("lua_scripts/connection/T.lua"), std::string(kPrelude) + script + "\nsay('DONE')\n");
    auto qlm = startQlm(tree_, {tree_.userDataOption(), "-x", "T"});
    const bool done = waitUntil([&] { return qlm->out().find("DONE") != std::string::npos; });
    // Taken before the signal is sent, so that nothing the host writes while ending enters the
    // counts.
    const std::string out = qlm->out();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function returning a string. The host is also still ended after a failure.
    EXPECT_TRUE(done) << out << qlm->err();
    qlm->signal(SIGTERM);
    EXPECT_TRUE(qlm->wait());
    EXPECT_EQ(countOf(out, "FAIL "), 0u) << out;
    // Catches checks that never ran, which a count of failures alone would miss. A log line with
    // "ok " in it would be counted as well.
    EXPECT_EQ(countOf(out, "ok "), checks) << out;
    return out;
  }

  InstallTree tree_;
};

TEST_F(HostLuaTest, ServicesConfigAndCjsonAreThere) {
  const std::string out = run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
check(x == qlm.HostFixSingle, "stored in qlm")
check(x.plugin_name == "HostFixSingle", "plugin_name")
check(qlm.HostFixSingle.echo("a") == "a", "echo answers")
check(x.instanceName() == "HostFixSingle", "instance name")
check(qlmConfig.script == "T", "qlmConfig.script")
check(qlmConfig.simulation == false and qlmConfig.useNetProtocol == true, "qlmConfig booleans")
check(cjson.encode({a = 1}) == '{"a":1}', "cjson")
check(cjson.decode('[1,2]')[2] == 2, "cjson decode")
x.anything()
check(x.hasFatal(50000) == false, "no fatal yet")
)lua", 9);
  // The script calls x.anything(), a service the plug-in lacks. The call must log this line and
  // return, or the last check would not be reached.
  EXPECT_NE(out.find("[error][Quelmar][service_call] [Service][anything|HostFixSingle|plugin does not have this service]"),
            std::string::npos)
      << out;
}

// A plug-in that cannot be loaded still gives an object, so that a script can go on without
// testing for nil. The closing connect call has no check of its own; it passes when the script
// gets beyond it to "DONE".
TEST_F(HostLuaTest, UnknownPluginRaisesFatalAndGivesAnInertObject) {
  const std::string out = run(R"lua(
local u = qlm.getPlugin("NoSuchPlugin")
check(u ~= nil and u.plugin_name == "NoSuchPlugin", "object returned")
u.start()
u.connect(u, "topic")
check(u.echo("x") == nil, "calls do nothing")
local x = qlm.getPlugin("HostFixSingle")
check(x.hasFatal(50000) == true, "fatal 50000 raised")
x.connect(u, "qlm.protocol.model.Message_Param")
)lua", 3);
  EXPECT_NE(out.find("[fatal][Quelmar][NDeviceManager::initDevice] [Text][Can not load plugin: NoSuchPlugin]"),
            std::string::npos)
      << out;
}

// HostFixSingle has one instance, so the second call must hand back the first object. Setting it
// up again could rename it, as the numbered names of HostFixMany show, or lose its services. The
// call through HostFixMany checks that other plug-ins still find it by name.
TEST_F(HostLuaTest, SecondGetPluginKeepsTheServicesWorking) {
  const std::string out = run(R"lua(
local first = qlm.getPlugin("HostFixSingle")
local second = qlm.getPlugin("HostFixSingle")
check(first == second, "same object")
check(qlm.HostFixSingle.echo("b") == "b", "services kept")
check(second.instanceName() == "HostFixSingle", "not renamed")
local other = qlm.getPlugin("HostFixMany")
check(other.callEcho("HostFixSingle", "c") == "c", "callService still reaches it")
)lua", 4);
  EXPECT_NE(out.find("is loaded already as HostFixSingle"), std::string::npos) << out;
}

// The globals a and b are set only after getPlugin has returned inside the event functions, so
// waiting for both means that both calls are over before the names and services are checked.
TEST_F(HostLuaTest, GetPluginFromTwoEventsAtOnceSetsThePluginUpOnce) {
  // Both event functions wait for the Lua lock, and each releases it while
  // the plug-in is set up: the two set-ups overlap.
  run(R"lua(
local m = qlm.getPlugin("HostFixMany")
m.bindEvent("ping", function() a = qlm.getPlugin("HostFixSingle") end)
m.bindEvent("pong", function() b = qlm.getPlugin("HostFixSingle") end)
m.fire("ping")
m.fire("pong")
check(waitFor("a") and waitFor("b"), "both events got the plug-in")
check(a.instanceName() == "HostFixSingle" and b.instanceName() == "HostFixSingle", "set up once, not renamed")
check(a.echo("e") == "e" and b.echo("f") == "f", "services work")
)lua", 3);
}

// A script may assign to qlm like any other global. Indexing nil or the number 5 raises an error,
// so getPlugin must reach its own table without going through the global of that name.
TEST_F(HostLuaTest, GetPluginWorksWhenTheScriptReplacedTheQlmTable) {
  run(R"lua(
local get = qlm.getPlugin
local saved = qlm
qlm = nil
local x = get("HostFixSingle")
qlm = 5
local y = get("HostFixMany")
qlm = saved
check(x.echo("a") == "a" and y.echo("b") == "b", "plug-ins usable")
)lua", 1);
}

// The last four hex digits cover signals 1 to 16, and signal n is bit n - 1. With a mask ending in
// 4002, v is 16386: dividing by 2 gives 8193, which is odd, so SIGINT is blocked and the check
// fails. A line that cannot be read counts as 1, which fails too.
TEST_F(HostLuaTest, ChildProcessesCanBeEndedByTerminationSignals) {
  // SigBlk of a program started by a plug-in: SIGHUP, SIGINT and SIGTERM
  // (bits 0, 1 and 14) must not be blocked, or it ignores a stop request.
  run(R"lua(
local line = qlm.getPlugin("HostFixSingle").childStatus("SigBlk")
local v = tonumber(string.sub(line, -4), 16) or 1
check(v % 2 == 0 and math.floor(v / 2) % 2 == 0 and math.floor(v / 16384) % 2 == 0, "child mask " .. line)
)lua", 1);
}

// "Broken pipe" is the error text of the write; under the default action SIGPIPE would have ended
// the host instead. An ignored signal stays ignored across exec, so the default has to be restored
// for started programs. An unreadable line counts as 4096, the SIGPIPE bit itself, and so fails.
TEST_F(HostLuaTest, BrokenPipesDoNotEndTheHostAndChildrenGetTheDefault) {
  // SIGPIPE (bit 12 of SigIgn) is not ignored by the programs it starts.
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
check(x.writeToClosedSocket() == "Broken pipe", "write to a gone peer fails")
local line = x.childStatus("SigIgn")
local v = tonumber(string.sub(line, -4), 16) or 4096
check(math.floor(v / 4096) % 2 == 0, "child default " .. line)
)lua", 2);
}

// Two batches of 50 make the 100 runs. Each one fills its own local table across three sleeps,
// during which other runs can get their turn, and adds #t / 3, which is 1 only if all three
// entries are there. The script waits at most 1000 times 5 ms before it gives up.
TEST_F(HostLuaTest, PluginThreadsRunLuaFunctionsWhileTheScriptSleeps) {
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
runs = 0
function later()
  local t = {}
  for i = 1, 3 do qlm.sleep(1); t[i] = i end
  runs = runs + #t / 3
end
x.runLuaLater("later", 50)
x.runLuaLater("later", 50)
for i = 1, 1000 do
  if runs == 100 then break end
  qlm.sleep(5)
end
check(runs == 100, "every run finished: " .. runs)
)lua", 1);
}

// The task is held by the global inner, so the collector can take the coroutine but not the task.
// Two collections follow each other because an object with a finalizer is only finalized in the
// first and freed in a later one.
TEST_F(HostLuaTest, ATaskMadeByAnEventFunctionOutlivesItsCoroutine) {
  // The coroutine of the run that made the task is collected; finishing
  // the task afterwards still runs its finished function.
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
function onInnerFinished() innerFinished = true end
runsOfPing = 0
x.bindEvent("ping", function()
  runsOfPing = runsOfPing + 1
  if not inner then
    inner = tt.create("Inner")
    inner:bindEvent("Inner", "finished", "onInnerFinished")
    inner:run()
  end
end)
x.fire("ping")
x.fire("ping")
for i = 1, 500 do
  if runsOfPing == 2 then break end
  qlm.sleep(10)
end
collectgarbage("collect")
collectgarbage("collect")
inner:finish()
check(waitFor("innerFinished"), "finished function ran")
)lua", 1);
}

// The task is never run here. Its binding must stay dormant and must not displace the direct one,
// although both are for the same event of the same plug-in.
TEST_F(HostLuaTest, TaskBindingOfABoundEventKeepsTheBindingInForce) {
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
x.bindEvent("ping", function() pinged = true end)
function onLater() later = true end
local t = tt.create("Later")
t:bindEvent("HostFixSingle", "ping", "onLater")
x.fire("ping")
check(waitFor("pinged"), "direct binding still fires")
check(later == nil, "task binding waits for run")
)lua", 2);
}

// Each getPlugin call makes a further instance, and the table entry moves on to the newest, so the
// earlier ones are reachable only through the script's variables. The checks read lastReceived
// straight after publish, without a wait, so delivery has to be finished when publish returns. The
// colon form passes a as an extra first argument, and pcall catches the resulting error.
TEST_F(HostLuaTest, InstancesGetNumberedNamesAndTopicsFlowEndToEnd) {
  run(R"lua(
local a = qlm.getPlugin("HostFixMany")
local b = qlm.getPlugin("HostFixMany")
local c = qlm.getPlugin("HostFixMany")
check(a.instanceName() == "HostFixMany", "first name")
check(b.instanceName() == "HostFixMany_1", "second name")
check(c.instanceName() == "HostFixMany_2", "third name")
check(qlm.HostFixMany == c, "latest instance under the name")
local topic = "qlm.protocol.model.Message_Param"
a.connect(b, topic)
a.publish("hello")
check(b.lastReceived() == "hello", "delivered to the connected subscriber")
check(c.lastReceived() == "", "not to others")
a.disconnect(b, topic)
a.publish("again")
check(b.lastReceived() == "hello", "nothing after disconnect")
local ok = pcall(function() a:connect(b, topic) end)
check(not ok, "colon form is an argument error")
)lua", 8);
}

// That something does not happen cannot be waited for, so pong is fired after the unbound ping as
// a marker: once its function has run, ping is taken to have had its turn.
TEST_F(HostLuaTest, EventsBoundInLuaFire) {
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
x.bindEvent("ping", function() pinged = (pinged or 0) + 1 end)
x.fire("ping")
check(waitFor("pinged"), "bound function ran")
x.unbindEvent("ping")
pinged = nil
x.fire("ping")
x.bindEvent("pong", function() ponged = true end)
x.fire("pong")
check(waitFor("ponged"), "second event ran")
check(pinged == nil, "unbound event stays quiet")
)lua", 3);
}

// Running a task stops a running one of equal priority, and finish removes the task's own
// bindings. T3 is run first and given priority 2 afterwards; it still counts as priority 0, so
// running T4 at 0 stops it. The sleeps of 100 ms give an event that should stay quiet the time to
// show itself, and pinged must still be nil from its last reset.
TEST_F(HostLuaTest, TasksOfEqualPriorityExcludeEachOther) {
  run(R"lua(
local x = qlm.getPlugin("HostFixSingle")
function onPing() pinged = true end
function onPong() ponged = true end
function onFinished() finished = true end
local t1 = tt.create("T1")
local t2 = tt.create("T2")
check(t1:getName() == "T1", "getName")
t1:bindEvent("HostFixSingle", "ping", "onPing")
t2:bindEvent("HostFixSingle", "pong", "onPong")
t2:bindEvent("T2", "finished", "onFinished")
t1:setPriority(1)
t2:setPriority(1)
t1:run()
x.fire("ping")
check(waitFor("pinged"), "running task's binding fires")
t2:run()
pinged = nil
x.fire("ping")
x.fire("pong")
check(waitFor("ponged"), "second task runs")
check(pinged == nil, "first task was stopped")
t2:finish()
check(waitFor("finished"), "finished event fired")
ponged = nil
x.fire("pong")
x.fire("ping")
qlm.sleep(100)
check(ponged == nil and pinged == nil, "finish unbinds")
-- A task run before any priority keeps priority 0.
local t3 = tt.create("T3")
t3:bindEvent("HostFixSingle", "ping", "onPing")
t3:run()
t3:setPriority(2)
local t4 = tt.create("T4")
t4:setPriority(0)
t4:run()
x.fire("ping")
qlm.sleep(100)
check(pinged == nil, "equal priority 0 stopped the earlier task")
)lua", 7);
}

}  // namespace
