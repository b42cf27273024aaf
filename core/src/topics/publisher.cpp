// A topic's sending end: connected subscribers and timed deliveries.
#include "core/publisher.h"

#include <algorithm>

#include "utils/logger/logger.h"

namespace qlm {
namespace core {

namespace {
long long wholeMilliseconds(std::chrono::nanoseconds elapsed) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// One delivery; a call-back that throws is logged and the next subscriber
// still gets the message.
template <typename Deliver>
void deliverGuarded(const std::string& topic, const std::string& owner, Subscriber* subscriber, Deliver deliver) {
  try {
    deliver();
  } catch (const std::exception& e) {
    QLM_LOG(error, "PubSub", topic, owner, subscriber->name(), std::string("call-back failed: ") + e.what());
  } catch (...) {
    QLM_LOG(error, "PubSub", topic, owner, subscriber->name(), "call-back failed");
  }
}
}  // namespace

BasePublisher::BasePublisher(std::string topic) : topic_(std::move(topic)) {}
BasePublisher::~BasePublisher() = default;
void BasePublisher::close() {}
std::string BasePublisher::topic() const { return topic_; }

Publisher::Publisher(std::string topic, std::string owner)
    : BasePublisher(std::move(topic)), owner_(std::move(owner)) {}

Publisher::~Publisher() = default;

std::string Publisher::owner() const { return owner_; }

bool Publisher::addSubscriber(Subscriber* subscriber) {
  if (!subscriber) return false;
  const std::string owner = subscriber->name();
  std::lock_guard<std::mutex> lock(mutex_);
  for (Subscriber* connected : subscribers_) {
    if (connected->name() == owner) return false;
  }
  subscribers_.push_back(subscriber);
  return true;
}

bool Publisher::removeSubscriber(Subscriber* subscriber) {
  if (!subscriber) return false;
  const std::string owner = subscriber->name();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [&](Subscriber* connected) { return connected->name() == owner; });
  if (it == subscribers_.end()) return false;
  subscribers_.erase(it);
  return true;
}

bool Publisher::isSlowDelivery(std::chrono::nanoseconds elapsed) { return wholeMilliseconds(elapsed) > 40; }

bool Publisher::isSlowPublication(std::chrono::nanoseconds elapsed) { return wholeMilliseconds(elapsed) > 60; }

void Publisher::publish(google::protobuf::Message* message) { deliver(message, false); }

void Publisher::publishReplacing(google::protobuf::Message* message) { deliver(message, true); }

// The message is kept in every subscriber under the lock, so deliveries of
// one publisher keep their order and the last publication is the one kept;
// the call-backs run after the lock is released, from the list as it was.
void Publisher::deliver(google::protobuf::Message* message, bool replacing) {
  if (!message) return;
  std::vector<Subscriber*> receivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers = subscribers_;
    for (Subscriber* subscriber : receivers) {
      deliverGuarded(topic_, owner_, subscriber, [&] {
        if (replacing)
          subscriber->keepReplacing(*message);
        else
          subscriber->keep(*message);
      });
    }
  }
  for (Subscriber* subscriber : receivers) {
    const auto start = std::chrono::steady_clock::now();
    deliverGuarded(topic_, owner_, subscriber, [&] { subscriber->notify(message); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (isSlowDelivery(elapsed)) {
      QLM_LOG_AS("qlm::core::Publisher::publish", QLM_PLUGIN_NAME, debug,
                 subscriber->name() + ", updatedata: " + topic_ + ", cost: " +
                     std::to_string(wholeMilliseconds(elapsed)) + "ms");
    }
  }
}

}  // namespace core
}  // namespace qlm
