// One plug-in's sending end of a topic: the topic, the owner (the
// publishing plug-in's instance name) and the subscribers connected to it.
//
// A publication hands the message synchronously, on the publishing thread,
// to each connected subscriber in connection order: under the publisher's
// lock each subscriber keeps a copy of it, then, with the lock released,
// each subscriber's call-back runs. A call-back may therefore publish,
// connect or disconnect, and call services, on any thread; a subscriber
// disconnected during a delivery may still get that delivery's call-back.
// Subscribers are identified by their owner's name: at most one per owner
// is connected.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "core/export.h"
#include "core/subscriber.h"

namespace qlm {
namespace core {

class QLM_CORE_API BasePublisher {
 public:
  explicit BasePublisher(std::string topic);
  virtual ~BasePublisher();
  virtual void close();
  std::string topic() const;

 protected:
  std::string topic_;
};

class QLM_CORE_API Publisher : public BasePublisher {
 public:
  Publisher(std::string topic, std::string owner);
  ~Publisher() override;
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  std::string owner() const;
  // Appends `subscriber` unless one of the same owner name is connected.
  bool addSubscriber(Subscriber* subscriber);
  // Removes the connected subscriber of the same owner name, keeping the
  // order of the rest.
  bool removeSubscriber(Subscriber* subscriber);

  // Delivers `message` to every connected subscriber and logs each call-back
  // of 41 ms or more at debug.
  void publish(google::protobuf::Message* message);
  // The same, each subscriber keeping a new object with the copy (for the
  // large map messages).
  void publishReplacing(google::protobuf::Message* message);

  // True for a delivery long enough to be logged (41 whole ms or more).
  static bool isSlowDelivery(std::chrono::nanoseconds elapsed);
  // True for a publication long enough to be logged (61 whole ms or more).
  static bool isSlowPublication(std::chrono::nanoseconds elapsed);

 private:
  void deliver(google::protobuf::Message* message, bool replacing);

  std::vector<Subscriber*> subscribers_;  // guarded by mutex_; not owned
  std::mutex mutex_;                      // guards subscribers_; held while subscribers keep a message
  std::string owner_;
};

}  // namespace core
}  // namespace qlm
