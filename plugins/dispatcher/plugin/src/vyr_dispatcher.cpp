// VyrDispatcher: construction, the scene-property template, the
// subscriptions, publishers and services, and the dispatcher side of the
// order manager.
#include "vyr_dispatcher.h"

#include <unistd.h>

#include <climits>

#include "orders/poster.h"
#include "scene/scene.h"
#include "stopwatch.h"
#include "utils/logger/logger.h"
#include "utils/properties.h"
#include "vyr/device_status.pb.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"

namespace {

using nlohmann::json;

// The status intake compares a lock's nick name with the whole identity text. If this prefix
// changes, locks taken under the earlier text count as held by another.
const char* const kIdentityPrefix = "Quelmar@";

// "Quelmar@" and this computer's name: the owner text of the robot locks
// the dispatcher takes.
std::string identityText() {
  // gethostname need not end a truncated name with a null character. The zeroed array and the
  // length one short of its size keep the last byte as terminator.
  char host[HOST_NAME_MAX + 1] = {};
  // Without a host name the prefix alone is the identity, so computers failing in this way would
  // share the same lock owner text.
  if (gethostname(host, sizeof(host) - 1) != 0) {
    QLM_LOG(error, "Text", "gethostname failed: " + std::to_string(errno));
    return kIdentityPrefix;
  }
  return kIdentityPrefix + std::string(host);
}

// Only the Chinese text is supplied; the English entry is present but empty.
json hint(const char* zh) { return {{"zh", zh}, {"en", ""}}; }

json boolProperty(bool value, const char* zh) { return {{"type", "bool"}, {"value", value}, {"tip", hint(zh)}}; }

json parkPoint() {
  json p = boolProperty(true, "可停靠");
  p["order"] = 1;
  p["tag"] = "";
  return p;
}

json stopForBlockGroup() {
  json p = boolProperty(false, "到点停下申请互斥区");
  p["tag"] = "";
  return p;
}

// The JSON library makes an object of a brace list whose elements are all pairs starting with a
// string. The ranges pair starts with a number, so it becomes the array [0.0, 100.0].
json delayFinishTime() {
  return {{"type", "double"}, {"value", 0.0},          {"tip", hint("任务终点停顿时间")},
          {"ranges", {0.0, 100.0}}, {"unit", "s"}, {"singlestep", 1}};
}

// The minimum is a parameter so that each default lies within its own range: -1 needs a minimum of
// -1, while 50 and 90 go with a minimum of 1.
json chargeLevel(int value, int minimum, const char* zh) {
  return {{"type", "int32"}, {"value", value},         {"tip", hint(zh)},  {"required", true},
          {"ranges", {minimum, 100}}, {"unit", "%"}, {"singlestep", 1}};
}

// The properties a scene may give the objects the dispatcher reads.
json scenePropertyTemplate() {
  // A new json value is null and turns into an object at the first access by key, so nested names
  // can be assigned directly.
  json points;
  points["ParkPoint"]["properties"] = {{"parkPoint", parkPoint()}, {"stopForBlockGroup", stopForBlockGroup()}};
  const json locationProperties = {
      {"parkPoint", parkPoint()}, {"stopForBlockGroup", stopForBlockGroup()}, {"delayFinishTime", delayFinishTime()}};
  points["LocationMark"]["properties"] = locationProperties;
  points["ActionPoint"]["properties"] = locationProperties;
  json chargePoint = boolProperty(true, "可充电");
  chargePoint["order"] = 1;
  chargePoint["tag"] = "";
  points["ChargePoint"]["properties"] = {{"chargePoint", chargePoint}, {"stopForBlockGroup", stopForBlockGroup()}};

  json enable = boolProperty(true, "启用");
  enable["required"] = true;
  enable["order"] = 1;
  enable["tag"] = "";
  json blocks;
  blocks["AvoidObsRegion"]["properties"] = {{"enable", enable}};
  // The region type is listed with null, as it has no properties to offer here.
  blocks["MutexRegion"] = nullptr;

  json pooling = boolProperty(false, "是否可拼单");
  pooling["required"] = true;
  pooling["order"] = 1;
  pooling["tag"] = "";

  json doc;
  doc["Message_LogicalMap"] = {{"advanced_points", points}, {"advanced_blocks", blocks}};
  doc["Message_RobotGroup"]["properties"] = {{"isPooling", pooling}};
  doc["Message_Robot"]["properties"] = {{"chargeOnly", chargeLevel(-1, -1, "自动充电不可接单阈值")},
                                        {"chargeNeed", chargeLevel(-1, -1, "自动充电可接单阈值")},
                                        {"chargedOk", chargeLevel(50, 1, "充电时可接单阈值")},
                                        {"chargedFull", chargeLevel(90, 1, "充电完成自动去停靠点阈值")}};
  // This adds a key beside "properties" in the same object. Assigning the whole "Message_Robot"
  // value instead would drop the charge levels set above.
  doc["Message_Robot"]["SimRobot"]["properties"] = {
      {"initialPosition", {{"type", "string"}, {"value", ""}, {"tip", hint("机器人初始站点")}, {"required", true}}}};
  return doc;
}

}  // namespace

// The schedule and the order manager get raw pointers back to this object, so it must stay at the
// same address while they are in use. The shared atomic pointer serves call-backs that may outlive
// it.
VyrDispatcher::VyrDispatcher()
    : m_identity(identityText()),
      m_time_cost_start(steadyNowNs()),
      m_callback_target(std::make_shared<std::atomic<VyrDispatcher*>>(this)) {
  createModelDeviceTypes();
  actions = this;
  m_schedule.dispatcher = this;
  m_schedule.host = this;
  m_order_manager.dispatcher = this;
  // The poster receives the address of the schedule's own map, which the destructor has to
  // withdraw before that map is destroyed.
  Poster::instance().setSimpleOrders(&m_schedule.simpleOrders);
  std::string error;
  qlm::utils::Properties::Instance()->merge(scenePropertyTemplate(), error);
}

// The body runs before the members are destroyed, so both links are cut while the schedule still
// exists.
VyrDispatcher::~VyrDispatcher() {
  // The change call-backs stay connected to the stores; they find no
  // object from now on, and the poster no schedule.
  m_callback_target->store(nullptr);
  Poster::instance().setSimpleOrders(nullptr);
}

// Only a flag is raised and the changed names are dropped, so several changes before the flag is
// read count as one.
void VyrDispatcher::onModelChanged(std::vector<std::string>) { m_model_changed.exchange(true); }

void VyrDispatcher::setSubscriberCallBack() {
  using namespace qlm::protocol::vyr;
  setTopicCallBack<Message_RobotsStatus>();
  setTopicCallBack<Message_LiftsStatus>();
  setTopicCallBack<Message_DoorsStatus>();

  createPublisher<Message_VyrCMD>();
  createPublisher<Message_OrderStatus>();
  createPublisher<Message_DispatcherStatus>();
  createPublisher<Message_BlockGroupStatusList>();

  setServiceCallBack("setOrderList", &VyrDispatcher::setOrderList);
  setServiceCallBack("selectOrder", &VyrDispatcher::selectOrder);
  setServiceCallBack("selectOrderFromDB", &VyrDispatcher::selectOrderFromDB);
  setServiceCallBack("selectOrderByExternalId", &VyrDispatcher::selectOrderByExternalId);
  // The call-backs capture a weak pointer instead of this. While the destructor runs, the lock may
  // still succeed but the stored pointer is null; once the members are gone, the lock itself
  // fails.
  std::weak_ptr<std::atomic<VyrDispatcher*>> target = m_callback_target;
  setModelChangeCallBack([target](std::vector<std::string> changed) {
    if (auto owner = target.lock()) {
      if (VyrDispatcher* dispatcher = owner->load()) dispatcher->onModelChanged(std::move(changed));
    }
  });
  setServiceCallBack("setContainer", &VyrDispatcher::setContainer);
  setServiceCallBack("clearContainer", &VyrDispatcher::clearContainer);
  setServiceCallBack("clearAllContainers", &VyrDispatcher::clearAllContainers);
  setServiceCallBack("clearContainerByGoodsId", &VyrDispatcher::clearContainerByGoodsId);
  setServiceCallBack("getBlockGroup", &VyrDispatcher::getBlockGroup);
  // The text is the name callers use and need not match the method's name, as here.
  setServiceCallBack("releaseBlockGroup", &VyrDispatcher::releaseBlockGroupRequest);
  setServiceCallBack("blockGroupStatus", &VyrDispatcher::blockGroupStatus);
  setServiceCallBack("controlLift", &VyrDispatcher::controlLift);
  setServiceCallBack("forbiddenLift", &VyrDispatcher::forbiddenLift);
  setServiceCallBack("recoveryLift", &VyrDispatcher::recoveryLift);
  setServiceCallBack("openDoor", &VyrDispatcher::openDoor);
  setServiceCallBack("closeDoor", &VyrDispatcher::closeDoor);
  setServiceCallBack("forbiddenDoor", &VyrDispatcher::forbiddenDoor);
  setServiceCallBack("recoveryDoor", &VyrDispatcher::recoveryDoor);

  // Takes the same two checks as the model call-back, and likewise leaves just a flag, without the
  // details of the change.
  qlm::scene::Scene::Instance()->connectChangedSignal([target](Message_Scene_Changes) {
    QLM_LOG_RAW(warning, "scene changed!");
    if (auto owner = target.lock()) {
      if (VyrDispatcher* dispatcher = owner->load()) dispatcher->m_scene_changed.exchange(true);
    }
  });

  // Comes last, once the topics, publishers, services and change call-backs are registered.
  setInitialized(true);
}

// ---- the dispatcher side of the order manager ----

std::string VyrDispatcher::toBinTask() const { return ToBinTask.get(); }

// Goes straight to the schedule without asking canTerminateOrder, so the protection of loads and
// unloads is not applied on this path.
void VyrDispatcher::terminateOrder(const std::string& orderId) { m_schedule.terminateOrder(orderId); }

// ---- the calls the site makes that leave it ----

void VyrDispatcher::callDoor(const std::string& plugin, const std::string& door, int32_t command) {
  // The call is made with a void result, so the caller gets no answer about the door from it.
  callService<void>(plugin, "CallDoor", door, command);
}

void VyrDispatcher::callLift(const std::string& plugin, const std::string& lift, const std::string& area) {
  callService<void>(plugin, "CallLift", lift, area);
}

// Only orders queued behind the current one count: a robot with a current order and an empty queue
// gives false, as does a robot without a schedule. An unload reserved behind a current order at
// the rebuild gives true.
bool VyrDispatcher::schedulerHoldsOrders(const std::string& robot) const {
  const auto& schedules = m_schedule.robotSchedules;
  const auto found = schedules.find(robot);
  return found != schedules.end() && !found->second.futureOrders.empty();
}
