// Test support of the order interface's robot-protocol ports: one request
// and its answer over a real socket, the robot model and calibration loaded
// from files of the user-data directory the way the host loads them at
// start, and a fixture with both.
//
//   class MyTest : public order_test::RobotProtocolTest {};
//   TEST_F(MyTest, ...) {
//     EXPECT_EQ(status(1111, "").json(), nlohmann::json::parse(R"({"init_status":1})"));
//   }
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "order_adapter_fixture.h"
#include "support/frame_client.h"
#include "support/text_file.h"
#include "support/wait_until.h"
#include "utils/code.h"
#include "utils/filesystem.h"

namespace order_test {

// A reply: its header and body.
struct Answer {
  bool received = false;
  qlm::ProtocolHeader header;
  std::string body;

  // The body as JSON; a parse error as a string, so a comparison fails
  // readably.
  nlohmann::json json() const {
    try {
      return nlohmann::json::parse(body);
    } catch (const std::exception&) {
      return "not JSON: " + body;
    }
  }
};

// Sends one request of `type` with `body` on a new connection to
// 127.0.0.1:port and reads the first reply.
inline Answer ask(uint16_t port, uint16_t type, const std::string& body) {
  Answer answer;
  qlm_test::FrameClient client(port);
  if (!client.sendFrame(qlm::ProtocolHeader::request(type), body)) return answer;
  answer.received = client.readFrame(answer.header, answer.body);
  return answer;
}

// Connects to 127.0.0.1:port until it accepts or the deadline passes (a
// freshly started process opens its ports a moment later).
inline bool waitListening(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return qlm_test::waitUntil(
      [port] {
        try {
          qlm_test::FrameClient client(port);
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      timeout);
}

// A small robot model named `name` (the empty text for none) with one
// chassis parameter.
inline std::string modelText(const std::string& name) {
  return nlohmann::json{
      {"model", name},
      {"deviceTypes",
       {{{"name", "chassis"},
         {"maxCount", 1},
         {"devices",
          {{{"name", "chassis"},
            {"isEnable", true},
            {"deviceParams",
             {{{"key", "speed"}, {"type", "arrayParam"},
               {"arrayParam", {{"params", {{{"key", "max"}, {"type", "int32"}, {"int32Value", 5}}}}}}}}}}}}}}}}
      .dump();
}

// Writes robot.model and robot.cp into the user-data directory (below
// resources/models) and loads them as the host does: the model store then
// holds them, with the MD5 of the file's bytes, and is initialised.
inline bool loadRobotFiles(const std::string& model, const std::string& calibration, std::string& error) {
  const std::string folder = qlm::utils::filesystem::FileSystem::instance()->qlmUserDataDir() + "/resources/models/";
  qlm_test::writeText(folder + "robot.model", model);
  qlm_test::writeText(folder + "robot.cp", calibration);
  try {
    const std::string modelBytes = qlm_test::readText(folder + "robot.model");
    if (!qlm::chasis::Model::Instance()->set(nlohmann::json::parse(modelBytes), qlm::utils::code::md5(modelBytes),
                                              std::vector<char>(modelBytes.begin(), modelBytes.end()), error, false)) {
      return false;
    }
    qlm::chasis::Model::Instance()->initModel();
    const std::string cpBytes = qlm_test::readText(folder + "robot.cp");
    return qlm::chasis::Calibration::Instance()->set(nlohmann::json::parse(cpBytes), qlm::utils::code::md5(cpBytes),
                                                     std::vector<char>(cpBytes.begin(), cpBytes.end()), error, false,
                                                     false, true);
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

// The order interface as OrderAdapterTest sets it up, with the model and
// calibration of kModelName loaded from files and its two robot-protocol
// ports at hand.
class RobotProtocolTest : public OrderAdapterTest {
 protected:
  static constexpr const char* kModelName = "tcp-test";
  static constexpr const char* kCalibration = R"({"deviceTypes":[]})";

  void SetUp() override {
    OrderAdapterTest::SetUp();
    std::string error;
    ASSERT_TRUE(loadRobotFiles(modelText(kModelName), kCalibration, error)) << error;
    ports_ = vyr::tcpPorts();
  }

  Answer status(uint16_t type, const std::string& body) { return ask(ports_.robotStatus, type, body); }
  Answer config(uint16_t type, const std::string& body) { return ask(ports_.robotConfig, type, body); }

  vyr::TcpPorts ports_;
};

}  // namespace order_test
