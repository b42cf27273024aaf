// A plug-in that publishes what the order interface subscribes to: robot
// status (as the robot link and the simulated robots do), dispatcher and
// order status (as the dispatcher does), and door, lift and terminal status
// (as the device plug-ins do). wire() connects each of its publishers to
// the order interface's subscriber of the same topic; publish() delivers
// synchronously, so the order interface holds the message when it returns.
#pragma once

#include "core/nplugin.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

namespace order_test {

class Feeder : public qlm::NPluginInterface {
 public:
  Feeder() {
    setName("Feeder");
    setOriginalName("Feeder");
  }

  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override {
    forEachTopic([this](auto message) { createPublisher<decltype(message)>(); });
    setInitialized(true);
  }
  void run() override {}

  // Connects every topic to `adapter`.
  void wire(qlm::core::NPlugin& adapter) {
    forEachTopic([&](auto message) { connectTo(&adapter, topicName<decltype(message)>()); });
  }

  template <typename T>
  void publish(const T& message) {
    publishTopic(message);
  }

 private:
  template <typename F>
  static void forEachTopic(F f) {
    namespace pb = qlm::protocol::vyr;
    f(pb::Message_RobotsStatus());
    f(pb::Message_DispatcherStatus());
    f(pb::Message_OrderStatus());
    f(pb::Message_DoorsStatus());
    f(pb::Message_LiftsStatus());
    f(pb::Message_TerminalsStatus());
  }
};

}  // namespace order_test
