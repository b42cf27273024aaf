// A robot's status pushes as the robot link's status stream reads them: a
// real_robot record keeps its push connection to a fake robot on 127.0.0.N,
// the input goes out as the body of one pushed frame, and a marker push
// behind it ("time" = a running number) shows that the stream read past the
// input and still rebuilds the status. A body that is not JSON, not an
// object or with an unusable "internal_message" leaves the status as it was.
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "real_robot.h"
#include "support/fake_robot.h"
#include "support/wait_until.h"

namespace {

std::string marker(uint64_t number) {
  return nlohmann::json{{"vehicle_id", "AMB-01"}, {"time", number}, {"internal_message", nlohmann::json::object()}}
      .dump();
}

bool statusShows(const vyr::real_robot& robot, uint64_t number) {
  nlohmann::json shown;
  return vyr::real_robot::statusParamToJson(robot.getRobotStatus(), "time", shown) && shown["time"] == number;
}

struct PushStream {
  qlm_test::FakeRobot fake{{qlm_test::FakeRobot::kPushPort}};
  vyr::real_robot* robot = nullptr;
  uint64_t pushed = 0;

  PushStream() {
    vyr::LinkTimings timings;
    timings.retry = std::chrono::milliseconds(300);
    // The harness pushes only when it has an input: the stream waits long.
    timings.push = std::chrono::minutes(10);
    robot = new vyr::real_robot("AMB-01", fake.ip(), 100, timings);
    // The stream is up once a marker shows: one pushed before the recipe's
    // reply was read is taken for that reply, so the marker is sent again.
    if (!fake.waitForFrames(qlm_test::FakeRobot::kPushPort, 1)) qlm_fuzz::fail("no push recipe");
    for (int attempt = 0; !statusShows(*robot, 0); ++attempt) {
      if (attempt == 50) qlm_fuzz::fail("the status stream never came up");
      fake.push(marker(0));
      qlm_test::waitUntil([this] { return statusShows(*robot, 0); }, std::chrono::milliseconds(200));
    }
  }
};

PushStream& pushStream() {
  // Never destroyed: the run ends with the process.
  static PushStream* s = new PushStream;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  pushStream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PushStream& s = pushStream();
  const uint64_t number = ++s.pushed;
  using Fake = qlm_test::FakeRobot;
  const std::string body(reinterpret_cast<const char*>(data), size);
  if (s.fake.pushRaw(Fake::frameBytes(Fake::kPushType, body) + Fake::frameBytes(Fake::kPushType, marker(number))) !=
      1) {
    qlm_fuzz::fail("the push connection is gone");
  }
  if (!qlm_test::waitUntil([&s, number] { return statusShows(*s.robot, number); })) {
    qlm_fuzz::fail("the stream did not read on past the input");
  }
  return 0;
}
