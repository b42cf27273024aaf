// Commands as they reach the dispatcher: texts handed to its "setOrderList"
// service (what the order interface sends for every order request), then
// the passes that take them from the scheduler's queue and carry them out.
// Most texts are command objects put together from the input (any command
// name, the fields the commands read, with values of any JSON type, order
// bodies with blocks, simple orders), some are raw text. An input that
// starts with "{" is read as written command texts instead, one per line,
// sent with the three robots ready, then two passes: the form of the seed
// corpus. The dispatcher is a fresh one per input on a small site of three
// robots; the input also decides whether the robots report ready, so that
// orders reach the scheduler and are handed over.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_site.h"
#include "fuzz_support.h"
#include "scene/scene.h"

namespace {

using nlohmann::json;

const char* const kCommands[] = {"setOrder",       "addBlocks",     "autoPark",       "ChargeOnly",
                                 "ChargeNeed",     "markComplete",  "manualFinished", "terminate",
                                 "redoFailedOrder", "lock",         "unlock",         "gotoSiteResume",
                                 "gotoSitePause",  "gotoSiteCancel", "dispatchable",  "config",
                                 "reLocConfirm",   "pauseRobotsInBlock", "resumeRobotsInBlock",
                                 "clearRobotAllError", "robotsStatus", "fly"};
const char* const kCommandKeys[] = {"vehicles", "id",   "idList",     "body",     "type", "disableVehicle",
                                    "clearAll", "finishedCurrentOrders", "block_name", "command"};
const char* const kBodyKeys[] = {"id",        "vehicle",  "group",      "blocks",         "complete",
                                 "priority",  "externalId", "fromLoc",  "toLoc",          "keyRoute",
                                 "statePoster", "loadPostAction", "unloadPostAction", "goodsId", "joinable",
                                 "label",     "deadline", "createTime", "state",          "recognize"};
const char* const kBlockKeys[] = {"blockId", "location", "binTask", "operation", "operationArgs", "goodsId",
                                  "scriptName", "scriptArgs", "postAction", "containerName", "args"};
// Names the site knows (robots, points, the region, the group) and a few
// it does not, so that look-ups hit as often as they miss.
const char* const kNames[] = {"R1", "R2", "R3", "R9", "LM1", "LM2", "LM3", "LM9", "MR", "G",
                              "o1", "o2", "s1", "",   "dispatchable", "undispatchable_unignore",
                              "undispatchable_ignore"};

json anyValue(FuzzedDataProvider& in, int depth);

json nameOrText(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.PickValueInArray(kNames);
  return in.ConsumeRandomLengthString(24);
}

json anyValue(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth > 0 ? 7 : 5)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<int64_t>();
    case 3: return in.ConsumeFloatingPoint<double>();
    case 4:
    case 5: return nameOrText(in);
    case 6: {
      json array = json::array();
      const int n = in.ConsumeIntegralInRange<int>(0, 4);
      for (int i = 0; i < n; ++i) array.push_back(anyValue(in, depth - 1));
      return array;
    }
    default: {
      json object = json::object();
      const int n = in.ConsumeIntegralInRange<int>(0, 3);
      for (int i = 0; i < n; ++i) object[in.ConsumeRandomLengthString(12)] = anyValue(in, depth - 1);
      return object;
    }
  }
}

json block(FuzzedDataProvider& in) {
  json b = json::object();
  const int n = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < n; ++i) b[in.PickValueInArray(kBlockKeys)] = anyValue(in, 1);
  return b;
}

json orderBody(FuzzedDataProvider& in) {
  json body = json::object();
  if (in.ConsumeBool()) body["id"] = nameOrText(in);
  if (in.ConsumeBool()) body["vehicle"] = nameOrText(in);
  if (in.ConsumeBool()) {
    json blocks = json::array();
    const int n = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < n; ++i) blocks.push_back(in.ConsumeIntegralInRange<int>(0, 7) == 0 ? anyValue(in, 1) : block(in));
    body["blocks"] = blocks;
  }
  const int n = in.ConsumeIntegralInRange<int>(0, 5);
  for (int i = 0; i < n; ++i) body[in.PickValueInArray(kBodyKeys)] = anyValue(in, 2);
  return body;
}

std::string commandText(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange<int>(0, 9) == 0) return in.ConsumeRandomLengthString(512);
  json command = json::object();
  if (in.ConsumeIntegralInRange<int>(0, 15) > 0) {
    command["command"] = in.PickValueInArray(kCommands);
  } else {
    command["command"] = anyValue(in, 1);
  }
  if (in.ConsumeBool()) command["body"] = orderBody(in);
  const int n = in.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < n; ++i) command[in.PickValueInArray(kCommandKeys)] = anyValue(in, 2);
  // Built texts are valid UTF-8 (a parsed text always is); the raw texts
  // above carry any bytes.
  return command.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  dispatcher_test::userDataDir();
  std::string error;
  if (!qlm::scene::Scene::Instance()->set(dispatcher_test::commandSiteArchive(), error, false)) {
    qlm_fuzz::fail("the command site is not accepted: " + error);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  dispatcher_test::DispatcherHarness h;
  h.setParam("AutoLock", false);
  h.setParam("SleepTime", 0);
  h.startPhase();
  VyrDispatcher& d = h.dispatcher();
  if (size > 0 && data[0] == '{') {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      d.setOrderList(text.substr(start, end - start));
      start = end + 1;
    }
    h.fleet.publishRobots({dispatcher_test::RobotStatusBuilder("R1").ready(d.m_identity, "m1").atPoint("LM1"),
                           dispatcher_test::RobotStatusBuilder("R2").ready(d.m_identity, "m1").atPoint("LM2"),
                           dispatcher_test::RobotStatusBuilder("R3").ready(d.m_identity, "m1").atPoint("LM3")});
    h.pass();
    h.pass();
    return 0;
  }
  // A few rounds: commands in, maybe the robots' status, one pass.
  const int rounds = in.ConsumeIntegralInRange<int>(1, 3);
  for (int round = 0; round < rounds && in.remaining_bytes() > 0; ++round) {
    const int commands = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < commands && in.remaining_bytes() > 0; ++i) d.setOrderList(commandText(in));
    if (in.ConsumeBool()) {
      std::vector<dispatcher_test::RobotStatusBuilder> robots;
      for (const char* name : {"R1", "R2", "R3"}) {
        dispatcher_test::RobotStatusBuilder robot(name);
        if (in.ConsumeBool()) robot.ready(d.m_identity, "m1").atPoint(in.PickValueInArray(kNames));
        robots.push_back(robot);
      }
      h.fleet.publishRobots(robots);
    }
    h.pass();
  }
  return 0;
}
