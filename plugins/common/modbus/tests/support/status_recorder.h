// A plug-in for device tests that subscribes to the three device status
// topics (doors, lifts, call terminals) and keeps every message delivered,
// in order. Set it up like any plug-in (core_test::setUpPlugin), connect the
// plug-in under test to it with listenTo<T>(), then poll what it received.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/nplugin.h"
#include "vyr/device_status.pb.h"

namespace device_test {

class StatusRecorder : public qlm::NPluginInterface {
 public:
  using Doors = qlm::protocol::vyr::Message_DoorsStatus;
  using Lifts = qlm::protocol::vyr::Message_LiftsStatus;
  using Terminals = qlm::protocol::vyr::Message_TerminalsStatus;

  void loadFromConfigFile() override {}
  void setSubscriberCallBack() override;
  void run() override {}

  // Connects `producer`'s publisher of T to this recorder.
  template <typename T>
  void listenTo(qlm::core::NPlugin& producer) {
    producer.connectTo(this, topicName<T>());
  }

  std::vector<Doors> doors() const;
  std::vector<Lifts> lifts() const;
  std::vector<Terminals> terminals() const;
  void clear();

 private:
  void onDoors(google::protobuf::Message* message);
  void onLifts(google::protobuf::Message* message);
  void onTerminals(google::protobuf::Message* message);

  mutable std::mutex mutex_;  // guards the three lists
  std::vector<Doors> doors_;
  std::vector<Lifts> lifts_;
  std::vector<Terminals> terminals_;
};

}  // namespace device_test
