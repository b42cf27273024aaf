// Tcp and JBO: the lift adapter's driver of a lift reached through its lift
// controller over TCP (the controller's frame: lift_controller/lift_frame.h).
// Tcp is the link; JBO sends the three requests the adapter uses (1 go to
// floor, 2 close the door, 3 status query), reads the reply to each and
// turns a status reply into the lift's status.
//
// Every request is followed by the reading of its own reply under `mutex`,
// so a call's acknowledgement is never taken for the answer to the
// worker's next status query. A failed send or receive, and a reply
// announcing a body over 100 bytes, close the link; the polling worker
// connects it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "area_floor_table.h"
#include "call_queue.h"
#include "lift_timing.h"
#include "modbus/tcp_connection.h"
#include "vyr/device_status.pb.h"

class Tcp {
 public:
  Tcp(std::string name, uint16_t port, std::string ip);
  virtual ~Tcp();
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  // One connect attempt (3000 ms at most); false when ip is empty, port is
  // 0, the driver is retired or the controller cannot be reached. Takes
  // `mutex`.
  bool connect();
  // Closes the link. Takes `mutex`.
  void close();
  bool connected() const { return link_.isOpen(); }
  // The lift left the scene: no more connects, the link is closed.
  virtual void retire();

  const std::string name;
  const std::string ip;
  const uint16_t port;
  std::mutex mutex;  // guards link_: one request and the reading of its reply

 protected:
  qlm::net::TcpConnection link_;
  std::atomic<bool> retired_{false};
};

class JBO : public Tcp {
 public:
  using Status = qlm::protocol::vyr::Message_LiftsStatus;
  using Publish = std::function<void(const Status&)>;

  static constexpr int kGoToFloor = 1;
  static constexpr int kCloseDoor = 2;
  static constexpr int kStatusQuery = 3;
  // Longest body of a request and of a reply.
  static constexpr uint32_t kMaxBody = 100;

  // The door state of a lift standing open at a floor.
  static constexpr const char* kDoorOpen = "OPEN";
  // `lift_state` of a lift standing ready at a floor.
  static constexpr uint32_t kReady = 2;

  // `floors` translates the dispatcher's areas to floors and back.
  JBO(std::string name, uint16_t port, std::string ip, Publish publish, const LiftTiming& timing,
      AreaFloorTable floors = AreaFloorTable());
  ~JBO() override;  // retire()

  // Sends one request; the bytes sent, or -1 (unknown mode, body too long,
  // send failed). The caller holds `mutex`.
  int senddata(const std::string& liftName, const std::string& target, int mode);
  // Reads one reply; the bytes read, or -1. A status reply fills `status`.
  // The caller holds `mutex`.
  int recvdata(std::optional<Status>& status);

  // A request and its reply under `mutex`, then the status published (when
  // the reply carried one). False when the request could not be sent.
  bool exchange(const std::string& target, int mode);
  // Queues exchange(target, mode) on the lift's call queue; false when the
  // queue is full or the driver retired.
  bool postCall(const std::string& target, int mode);
  void retire() override;

  const AreaFloorTable floors;

 private:
  const Publish publish_;
  device_calls::CallQueue calls_;  // last member: its thread stops first
};
