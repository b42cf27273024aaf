// A fake lift controller for tests of the lift-controller links: it serves
// connection after connection on 127.0.0.1 (a client may reconnect) and
// answers every status query with the current status body and every other
// request with an acknowledgement. It can make its next status reply
// announce a body of a given length, padded with 'x', to test the limit
// of a reply. Header only; uses the shared frame (qlm_lift_controller).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "lift_controller/lift_frame.h"
#include "support/raw_peer.h"

namespace device_test {

class FakeLiftController {
 public:
  using Bytes = RawPeer::Bytes;
  static constexpr const char* kAcknowledgement = R"({"code":0,"msg":"ok"})";

  explicit FakeLiftController(std::string status) : status_(std::move(status)) {
    peer_.answerEach([this](const Bytes& request) {
      namespace lc = qlm::liftctl;
      const lc::Head head = lc::parseHead(request.data());
      std::string body = kAcknowledgement;
      if (head.instruction == lc::kStatusQuery) {
        std::lock_guard<std::mutex> lock(mutex_);
        body = status_;
        if (oversize_ > 0) {
          body = R"({"currentFloor":"9","doorStatus":"OPEN","liftID":"pad","x":")";
          body += std::string(oversize_ > body.size() + 2 ? oversize_ - body.size() - 2 : 0, 'x') + "\"}";
          oversize_ = 0;
        }
      }
      Bytes frame(lc::kHeadBytes);
      frame[0] = lc::kStartByte;
      frame[2] = static_cast<uint8_t>(head.instruction >> 8);
      frame[3] = static_cast<uint8_t>(head.instruction & 0xFF);
      for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<uint8_t>(body.size() >> (24 - 8 * i));
      frame.insert(frame.end(), body.begin(), body.end());
      return RawPeer::Step{false, {frame}, false};
    });
  }
  ~FakeLiftController() { peer_.stop(); }  // the responder uses the members below
  FakeLiftController(const FakeLiftController&) = delete;
  FakeLiftController& operator=(const FakeLiftController&) = delete;

  uint16_t port() const { return peer_.port(); }
  void setStatus(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = body;
  }
  // The next status reply carries a body of `bytes` bytes.
  void oversizeNext(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    oversize_ = bytes;
  }
  std::vector<Bytes> requests() const { return peer_.requests(); }
  size_t connections() const { return peer_.connections(); }

 private:
  RawPeer peer_{RawPeer::Framing::LiftController};
  mutable std::mutex mutex_;  // guards status_ and oversize_
  std::string status_;
  size_t oversize_ = 0;
};

}  // namespace device_test
