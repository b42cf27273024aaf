// One plug-in's sending end of a topic: the topic, the owner (the
// publishing plug-in's instance name) and the subscribers connected to it.
//
// A publication hands the message synchronously, on the publishing thread,
// to each connected subscriber in connection order, with the publisher's
// lock held for the whole delivery (call-backs included). A call-back must
// therefore not connect to, disconnect from or publish on the publisher that
// is calling it. Subscribers are identified by their owner's name: at most
// one per owner is connected.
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

  // Delivers `message` to every connected subscriber (Subscriber::UpdateData)
  // and logs each delivery of 41 ms or more at debug.
  void publish(google::protobuf::Message* message);
  // Delivers with Subscriber::UpdateDataReplacing; deliveries are not timed.
  void publishReplacing(google::protobuf::Message* message);

  // True for a delivery long enough to be logged (41 whole ms or more).
  static bool isSlowDelivery(std::chrono::nanoseconds elapsed);
  // True for a publication long enough to be logged (61 whole ms or more).
  static bool isSlowPublication(std::chrono::nanoseconds elapsed);

 private:
  std::vector<Subscriber*> subscribers_;  // guarded by mutex_; not owned
  std::mutex mutex_;                      // guards subscribers_; held for a whole delivery
  std::string owner_;
};

}  // namespace core
}  // namespace qlm
