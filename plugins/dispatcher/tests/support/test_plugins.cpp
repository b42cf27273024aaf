// The plug-ins around the dispatcher in its tests.
#include "support/test_plugins.h"

#include <utility>

namespace dispatcher_test {

using namespace qlm::protocol::vyr;

// ---- RobotStatusBuilder ----

RobotStatusBuilder::RobotStatusBuilder(const std::string& uuid) { status_.set_uuid(uuid); }

// Takes the raw number, so a test can also report states other than the 1 that connected() sets.
RobotStatusBuilder& RobotStatusBuilder::connection(uint32_t status) {
  status_.set_connection_status(status);
  return *this;
}

RobotStatusBuilder& RobotStatusBuilder::lockedBy(const std::string& owner) {
  status_.mutable_lock_info()->set_locked(true);
  status_.mutable_lock_info()->set_nick_name(owner);
  return *this;
}

// Clears the owner as well, so a builder that was locked before does not report a stale name
// beside the open lock.
RobotStatusBuilder& RobotStatusBuilder::unlocked() {
  status_.mutable_lock_info()->set_locked(false);
  status_.mutable_lock_info()->clear_nick_name();
  return *this;
}

RobotStatusBuilder& RobotStatusBuilder::relocalised(bool confirmed) {
  status_.set_reloc_status(confirmed ? 1 : 0);
  return *this;
}

RobotStatusBuilder& RobotStatusBuilder::map(const std::string& currentMap) {
  status_.set_current_map(currentMap);
  return *this;
}

// Standing is reported as a finished path from the point to itself, and replaces any path set
// earlier.
RobotStatusBuilder& RobotStatusBuilder::atPoint(const std::string& point) { return onPath(point, point, 1.0); }

RobotStatusBuilder& RobotStatusBuilder::onPath(const std::string& source, const std::string& target,
                                               double progress) {
  // The same package holds the task list of knownTask(). Only the three path fields are set here,
  // so tasks added before stay.
  auto* package = status_.mutable_moves_status()->mutable_task_status_package();
  package->set_source_name(source);
  package->set_target_name(target);
  package->set_percentage(progress);
  return *this;
}

// The pose and the named point are independent: neither is worked out from the other, so a test
// that needs them to agree sets both.
RobotStatusBuilder& RobotStatusBuilder::pose(double x, double y, double angle) {
  status_.mutable_localization()->set_x(x);
  status_.mutable_localization()->set_y(y);
  status_.mutable_localization()->set_angle(angle);
  return *this;
}

RobotStatusBuilder& RobotStatusBuilder::speeds(double vx, double vy, double w) {
  status_.mutable_odometer()->set_vx(vx);
  status_.mutable_odometer()->set_vy(vy);
  status_.mutable_odometer()->set_w(w);
  return *this;
}

// Both flags are written on each call, so hindered(true, false) also takes back an earlier slowed
// flag.
RobotStatusBuilder& RobotStatusBuilder::hindered(bool blocked, bool slowed) {
  status_.mutable_moves_status()->set_blocked(blocked);
  status_.mutable_moves_status()->set_slowed(slowed);
  return *this;
}

// Appends without looking for the id, so calling it twice for one task reports two entries rather
// than updating the first.
RobotStatusBuilder& RobotStatusBuilder::knownTask(const std::string& taskId, int32_t status) {
  auto* task = status_.mutable_moves_status()->mutable_task_status_package()->add_task_status_list();
  task->set_task_id(taskId);
  task->set_status(static_cast<qlm::protocol::Message_MoveStatus_TaskStatus>(status));
  return *this;
}

RobotStatusBuilder& RobotStatusBuilder::battery(double level, bool charging) {
  status_.mutable_battery()->set_percetage(level);
  status_.mutable_battery()->set_is_charging(charging);
  return *this;
}

// Each call adds a container. The goods id is stored as given even when `hasGoods` is false, so a
// test can report that combination too.
RobotStatusBuilder& RobotStatusBuilder::container(const std::string& name, bool hasGoods, const std::string& goodsId) {
  auto* c = status_.mutable_moves_status()->add_containers();
  c->set_container_name(name);
  c->set_has_goods(hasGoods);
  c->set_goods_id(goodsId);
  return *this;
}

// Sets the state of the move status as a whole; the states of single tasks from knownTask() are
// not touched.
RobotStatusBuilder& RobotStatusBuilder::taskStatus(int32_t status) {
  status_.mutable_moves_status()->set_task_status(static_cast<qlm::protocol::Message_MoveStatus_TaskStatus>(status));
  return *this;
}

// The text is passed on unparsed, so its form is up to the test.
RobotStatusBuilder& RobotStatusBuilder::errors(const std::string& jsonText) {
  status_.set_errors(jsonText);
  return *this;
}

// Sets only the connection, lock, relocalisation and map. Position, pose and battery stay as they
// were, so chain those calls before or after it.
RobotStatusBuilder& RobotStatusBuilder::ready(const std::string& owner, const std::string& currentMap) {
  return connected().lockedBy(owner).relocalised().map(currentMap);
}

// ---- FakeFleet ----

FakeFleet::FakeFleet() : NPluginInterface("FakeFleet") {}

// Covers the three message types the publish methods send; this plug-in subscribes to nothing.
void FakeFleet::setSubscriberCallBack() {
  createPublisher<Message_RobotsStatus>();
  createPublisher<Message_LiftsStatus>();
  createPublisher<Message_DoorsStatus>();
}

// All robots go out in one message, and an empty list still publishes one, with no robots in it.
// Each status is copied, so a builder can be changed and published again.
void FakeFleet::publishRobots(const std::vector<RobotStatusBuilder>& robots) {
  Message_RobotsStatus message;
  for (const auto& r : robots) *message.add_robots_status() = r.build();
  publishTopic(message);
}

// Only the name and connection status are filled in; a test that needs other lift fields uses
// publishLiftStatuses().
void FakeFleet::publishLifts(const std::vector<std::pair<std::string, uint32_t>>& lifts) {
  Message_LiftsStatus message;
  for (const auto& l : lifts) {
    auto* lift = message.add_lifts();
    lift->set_name(l.first);
    lift->set_connection_status(l.second);
  }
  publishTopic(message);
}

// As for lifts, the other door fields keep their defaults; publishDoorStatuses() sends a full
// message.
void FakeFleet::publishDoors(const std::vector<std::pair<std::string, bool>>& doors) {
  Message_DoorsStatus message;
  for (const auto& d : doors) {
    auto* door = message.add_doors();
    door->set_name(d.first);
    door->set_connected(d.second);
  }
  publishTopic(message);
}

void FakeFleet::publishDoorStatuses(const Message_DoorsStatus& doors) { publishTopic(doors); }

void FakeFleet::publishLiftStatuses(const Message_LiftsStatus& lifts) { publishTopic(lifts); }

// ---- Capture ----

Capture::Capture() : NPluginInterface("Capture") {}

void Capture::setSubscriberCallBack() {
  setTopicCallBack<Message_VyrCMD>(&Capture::onCommand, this);
  setTopicCallBack<Message_DispatcherStatus>(&Capture::onStatus, this);
  setTopicCallBack<Message_BlockGroupStatusList>(&Capture::onBlockGroups, this);
}

void Capture::onCommand(google::protobuf::Message* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.emplace_back();
  // The handler gets the protobuf base type, so the message is copied through CopyFrom into an
  // element of the concrete type. That needs the topic's type to match the list's, which the
  // registration above ensures. The copy outlives the callback's message.
  commands_.back().CopyFrom(*message);
}

void Capture::onStatus(google::protobuf::Message* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  statuses_.emplace_back();
  statuses_.back().CopyFrom(*message);
}

void Capture::onBlockGroups(google::protobuf::Message* message) {
  std::lock_guard<std::mutex> lock(mutex_);
  blockGroups_.emplace_back();
  blockGroups_.back().CopyFrom(*message);
}

// Returns a copy made under the lock, so a test can walk through it while further messages arrive.
// It does not grow; call again to see newer ones.
std::vector<Message_VyrCMD> Capture::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

std::vector<Message_DispatcherStatus> Capture::statuses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statuses_;
}

std::vector<Message_BlockGroupStatusList> Capture::blockGroups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blockGroups_;
}

// One lock covers all three lists, so a message arriving meanwhile is either dropped with the old
// ones or kept whole after them.
void Capture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  statuses_.clear();
  blockGroups_.clear();
}

// ---- CallRecorder ----

CallRecorder::CallRecorder(const std::string& name) : NPluginInterface(name) {}

// Each recorder offers all seven services whatever its plug-in name. The strings match the method
// names and the text each method records, so keep the three in step when renaming.
void CallRecorder::setSubscriberCallBack() {
  setServiceCallBack("CallDoor", &CallRecorder::CallDoor);
  setServiceCallBack("CallLift", &CallRecorder::CallLift);
  setServiceCallBack("CallBin", &CallRecorder::CallBin);
  setServiceCallBack("forbiddenDoor", &CallRecorder::forbiddenDoor);
  setServiceCallBack("recoveryDoor", &CallRecorder::recoveryDoor);
  setServiceCallBack("forbiddenLift", &CallRecorder::forbiddenLift);
  setServiceCallBack("recoveryLift", &CallRecorder::recoveryLift);
}

// The order of calls() is the order in which calls take this lock.
void CallRecorder::record(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(call);
}

std::vector<std::string> CallRecorder::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void CallRecorder::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Only records: CallDoor("D1", 1) becomes "CallDoor(D1,1)", with no spaces or quotes. No door
// state changes, so a test that wants the door to respond publishes its status through FakeFleet.
void CallRecorder::CallDoor(std::string door, int32_t command) {
  record("CallDoor(" + door + "," + std::to_string(command) + ")");
}

void CallRecorder::CallLift(std::string lift, std::string area) { record("CallLift(" + lift + "," + area + ")"); }

// Numbers are written in decimal with their sign, so ("B1", 2, -1) becomes "CallBin(B1,2,-1)".
void CallRecorder::CallBin(std::string bin, int32_t status, int32_t holder) {
  record("CallBin(" + bin + "," + std::to_string(status) + "," + std::to_string(holder) + ")");
}

void CallRecorder::forbiddenDoor(std::string door) { record("forbiddenDoor(" + door + ")"); }
void CallRecorder::recoveryDoor(std::string door) { record("recoveryDoor(" + door + ")"); }
void CallRecorder::forbiddenLift(std::string lift) { record("forbiddenLift(" + lift + ")"); }
void CallRecorder::recoveryLift(std::string lift) { record("recoveryLift(" + lift + ")"); }

}  // namespace dispatcher_test
