// Device status recorder plug-in for tests (see status_recorder.h).
#include "support/status_recorder.h"

namespace device_test {

namespace {

// Records status messages as they are delivered. Each topic's call-back passes its message to
// keep(), which appends a typed copy to the matching list; the getters return copies of those
// lists, so a test can poll while messages still arrive.
template <typename T>
void keep(std::mutex& mutex, std::vector<T>& list, google::protobuf::Message* message) {
  // Copied before locking, so the mutex is held only for the append. T must be the message's real
  // type.
  T copy;
  copy.CopyFrom(*message);
  std::lock_guard<std::mutex> lock(mutex);
  list.push_back(std::move(copy));
}

}  // namespace

void StatusRecorder::setSubscriberCallBack() {
  setTopicCallBack<Doors>(&StatusRecorder::onDoors, this);
  setTopicCallBack<Lifts>(&StatusRecorder::onLifts, this);
  setTopicCallBack<Terminals>(&StatusRecorder::onTerminals, this);
}

void StatusRecorder::onDoors(google::protobuf::Message* message) { keep(mutex_, doors_, message); }
void StatusRecorder::onLifts(google::protobuf::Message* message) { keep(mutex_, lifts_, message); }
void StatusRecorder::onTerminals(google::protobuf::Message* message) { keep(mutex_, terminals_, message); }

std::vector<StatusRecorder::Doors> StatusRecorder::doors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return doors_;
}

std::vector<StatusRecorder::Lifts> StatusRecorder::lifts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lifts_;
}

std::vector<StatusRecorder::Terminals> StatusRecorder::terminals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return terminals_;
}

// Empties the three lists under one lock, so no message lands between the clears.
void StatusRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  doors_.clear();
  lifts_.clear();
  terminals_.clear();
}

}  // namespace device_test
