// The dispatcher's configuration: its 38 plug-in parameters, the four
// robot-model device types it declares, and the model values it reads from
// the merged robot model whenever the model changes.
#include "chasis/model.h"
#include "traffic/device_provider.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

// Group argument of the loadParam calls. Two rotate-collision parameters use the safety group,
// three use the other group, and the rest are navigation.
const char* const kNavigation = "Navigation";
const char* const kSafety = "Safety";
const char* const kOther = "Other";
// Names for the last loadParam argument, so that a call does not end in a bare true or false.
constexpr bool kAdvanced = true;
constexpr bool kBasic = false;

// Device types and the parameter keys updateModel reads.
const char* const kPathPlanning = "PathPlanning";
// The same constant declares a device type and looks its devices up again in updateModel, so the
// two spellings cannot drift apart.
const char* const kJoinOrder = "JoinOrder";
const char* const kChooseAgv = "ChooseAGV";
const char* const kHttpPost = "HttpPost";
// The "basic." prefix is the group name given in createModelDeviceTypes. Renaming the group or a
// parameter there means changing the key here too, or updateModel asks for a key that was not
// declared.
const char* const kAngleFactor = "basic.angleFactor";
const char* const kCurveFactor = "basic.curveFactor";
const char* const kQueueFactor = "basic.queueFactor";
const char* const kSlowDownFactor = "basic.slowDownFactor";
const char* const kStopFactor = "basic.stopFactor";
const char* const kSmartTerminate = "basic.smartTerminate";
const char* const kDistRatio = "basic.distRatio";
const char* const kPriorityRatio = "basic.priorityRatio";
const char* const kWaitTimeRatio = "basic.waitTimeRatio";

// Joins the three parts with dots: "PathPlanning", "PlanPlanning" and "basic.angleFactor" give
// "PathPlanning.PlanPlanning.basic.angleFactor".
std::string modelKey(const std::string& type, const std::string& device, const char* key) {
  return type + "." + device + "." + key;
}

// Only for parameters declared with type "double". The one bool that updateModel needs,
// smartTerminate, is read there directly.
double modelDouble(const std::string& type, const std::string& device, const char* key) {
  return qlm::chasis::Model::Instance()->getModelParam<double>(modelKey(type, device, key));
}

}  // namespace

// Each call ties a member to its configuration key and default. Numeric parameters also give a
// minimum and a maximum after the default; bool and string ones have no range. The key is not
// always the member's name: MAPF_Vision is stored under "MAPF-Vision", with a hyphen.
void VyrDispatcher::loadFromConfigFile() {
  loadParam(DelayFinishTime, "DelayFinishTime", 0, 0, 10000, kNavigation, "Seconds of Waiting Next Order", kBasic);
  loadParam(HitchStrategy, "HitchStrategy", false, kNavigation, "Dispatch Order By Hitch Strategy", kBasic);
  loadParam(MAPF, "MAPF", false, kNavigation, "Multi-Agent Path Finding", kBasic);
  loadParam(MAPF_MovablePark, "MAPF-MovablePark", false, kNavigation, "Movable Park-Point Based on MAPF", kAdvanced);
  loadParam(MAPF_FinalPoint, "MAPF-FinalPoint", false, kNavigation, "Don't Check Collision In Final Point", kAdvanced);
  loadParam(MAPF_PhysicalCollision, "MAPF-PhysicalCollision", false, kNavigation,
            "Activate Physical Collision Detection", kAdvanced);
  loadParam(MAPF_SleepInBin, "MAPF-SleepInBin", false, kNavigation, "Bin Can Be Used As A Transit Point", kAdvanced);
  loadParam(MAPF_Vision, "MAPF-Vision", 35, 15, 100, kNavigation, "The Max Distance That AGV Can See (m)", kAdvanced);
  loadParam(MAPF_TimeLimit, "MAPF-TimeLimit", 1.2, 0.5, 10.0, kNavigation, "The Limited Time of Solving (s)",
            kAdvanced);
  loadParam(MAPF_StepLimit, "MAPF-StepLimit", 7, 3, 20, kNavigation, "The Limited Step of Solving (t)", kAdvanced);
  // The ranges of the plan step, plan distance and turn angle start at 0.001, so zero lies outside
  // them.
  loadParam(PlanStep, "PlanStep", 1.0, 0.001, 10.0, kNavigation, "Plan Step (m)", kBasic);
  loadParam(PlanDist, "PlanDist", 5.0, 0.001, 100.0, kNavigation, "Plan Dist (m)", kBasic);
  // "Trun" is the description operators know.
  loadParam(TurnAngle, "TurnAngle", 10.0, 0.001, 180.0, kNavigation, "Trun Angle (deg)", kBasic);
  loadParam(StopSafeDist, "StopSafeDist", 0.2, 0.01, 10.0, kNavigation, "Stop Safe Dist (m)", kBasic);
  loadParam(AutoLock, "AutoLock", true, kNavigation, "Auto Lock", kBasic);
  loadParam(AutoPark, "AutoPark", true, kNavigation, "Auto Park", kBasic);
  loadParam(AutoCharge, "AutoCharge", true, kNavigation, "Auto Charge", kBasic);
  // Used as milliseconds, whatever the description says.
  loadParam(SleepTime, "SleepTime", 100, 1, 10000, kNavigation, "Sleep Time (s)", kAdvanced);
  loadParam(AvoidPlanDist, "AvoidPlanDist", 3.0, 1.0, 100.0, kNavigation, "avoid plan dist (m)", kAdvanced);
  loadParam(BlockToAvoidTime, "BlockToAvoidTime", 2.0, 0.0, 100.0, kNavigation, "Block to avoid time (s)",
            kAdvanced);
  // Read once, in runStartPhase: when true, the dispatcher storage is cleared instead of the state
  // being rebuilt from it. Left on, every start drops what the previous run stored.
  loadParam(ClearDBOnStart, "ClearDBOnStart", false, kNavigation, "Clear database on start", kAdvanced);
  loadParam(OpenDoorDist, "OpenDoorDist", 10.0, 0.0, 100.0, kNavigation, "open Door Dist (m)", kAdvanced);
  loadParam(OpenLiftDist, "OpenLiftDist", 10.0, 0.0, 100.0, kNavigation, "open Lift Dist (m)", kAdvanced);
  // binTermination compares a block's binTask with this text and with ToBinTask. A match here
  // reports the bin with status 1, a match with ToBinTask reports 0. This one is tested first, so
  // it wins if both hold the same text.
  loadParam(FromBinTask, "FromBinTask", "Load", kNavigation, "fromLoc related binTask", kAdvanced);
  loadParam(ToBinTask, "ToBinTask", "Unload", kNavigation, "toLoc related binTask", kAdvanced);
  // Doors and lifts share one default but are set separately, so different plug-ins can serve
  // them.
  loadParam(DoorProvider, "DoorProvider", device_provider::kDefault, kNavigation, "plug-in serving the doors",
            kAdvanced);
  loadParam(LiftProvider, "LiftProvider", device_provider::kDefault, kNavigation, "plug-in serving the lifts",
            kAdvanced);
  loadParam(CompatibleOldQLM, "CompatibleOldQLM", false, kNavigation,
            "compatible with qlm version 3.3.4 or < 3.3.5.19", kAdvanced);
  loadParam(CheckRotateCollision, "CheckRotateCollision", true, kSafety, "check rotate collision", kAdvanced);
  loadParam(UseStrictRotateCollision, "UseStrictRotateCollision", false, kSafety, "use strict rotate collision",
            kAdvanced);
  loadParam(JoinableDist, "JoinableDist", 1.0, 0.0, 100.0, kNavigation, "Joinable Dist (m)", kAdvanced);
  loadParam(StartParkTime, "StartParkTime", 10.0, 0.0, 100.0, kNavigation, "start to park time (s)", kAdvanced);
  loadParam(StartChargeTime, "StartChargeTime", 10.0, 0.0, 100.0, kNavigation, "start to charge time (s)",
            kAdvanced);
  loadParam(SimpleOrderStatePosterId, "SimpleOrderStatePosterId", "", kOther, "SimpleOrder state change poster id",
            kAdvanced);
  loadParam(UseEuclideanDistEstimation, "UseEuclideanDistEstimation", false, kNavigation,
            "Use euclidean distance estimation instead of A* result", kAdvanced);
  // The limit counts results for one robot group, so the total kept can grow with the number of
  // groups.
  loadParam(AStarCacheSize, "AStarCacheSize", 100000, 0, 10000000, kNavigation,
            "A* results kept per robot group (0: none)", kAdvanced);
  // evictEndedOrders turns this into nanoseconds and looks about once a second, so at 60 an order
  // leaves some 60 to 61 seconds after it ended, or later while something still refers to it. With
  // 0 it may go at the next look.
  loadParam(EndedOrderRetention, "EndedOrderRetention", 60, 0, 86400, kOther,
            "Seconds an ended order stays in memory", kAdvanced);
  loadParam(PassDetailLog, "PassDetailLog", false, kOther, "Debug lines per order and robot-order pair of a pass",
            kAdvanced);
}

// Every type is built from the inside out: parameters, group, device, type. The names on these
// levels become the parts of the dotted key that modelKey puts together, so they are more than
// labels.
void VyrDispatcher::createModelDeviceTypes() {
  constexpr bool kFlag = false;
  const std::string noUnit;
  // Wraps parameters in the group "basic", the middle part of the keys that updateModel reads.
  auto basic = [&](std::initializer_list<Message_Param> params) {
    return createModelDeviceParam("basic", "基础参数", createModelArrayParam(params), kFlag);
  };

  // The device is called "PlanPlanning", unlike its type. updateModel asks the model for the
  // device names, so that spelling is not repeated there. By their descriptions, larger queue,
  // slow-down and stop factors can make a robot detour earlier; the stop default is 100 against 1
  // for the other two.
  loadModelDeviceType(createModelDeviceType(
      kPathPlanning, "路径规划", 1, 0,
      {createModelDevice(
          "PlanPlanning", "路径规划", true, true,
          {basic({createModelParam("angleFactor", "double", 1.0, "角度系数", noUnit, 0.0, 10000.0, kFlag),
                  createModelParam("curveFactor", "double", 0.01, "曲率系数", noUnit, 0.0, 10000.0, kFlag),
                  createModelParam("queueFactor", "double", 1.0, "排队系数，越大如果前方车越多可能会提前绕开", noUnit,
                                   0.0, 10000.0, kFlag),
                  createModelParam("slowDownFactor", "double", 1.0,
                                   "减速系数，越大如果前方车减速可能会提前绕开", noUnit, 0.0, 10000.0, kFlag),
                  createModelParam("stopFactor", "double", 100.0, "停车系数，越大如果前方车停下来可能会提前绕开",
                                   noUnit, 0.0, 10000.0, kFlag)})})}));

  // The description says that cancelling a joined order's task with this on takes the goods being
  // unloaded back to the pick-up point. It is off by default.
  loadModelDeviceType(createModelDeviceType(
      kJoinOrder, "拼合单", 1, 0,
      {createModelDevice("JoinOrder", "拼合单", true, true,
                         {basic({createModelParam("smartTerminate", "bool", false,
                                                  "智能取消凭单任务, 会自动将卸货的货物放回取货口", noUnit,
                                                  kFlag)})})}));

  // Priority starts at 100000 against 1 for distance and waiting time. All three ranges begin at
  // 0.001, so a weight can be made small but not zero.
  loadModelDeviceType(createModelDeviceType(
      kChooseAgv, "选车权值", 1, 0,
      {createModelDevice(
          "ChooseAGV", "选车权值", true, true,
          {basic({createModelParam("distRatio", "double", 1.0, "距离权值", noUnit, 0.001, 10000000.0, kFlag),
                  createModelParam("priorityRatio", "double", 100000.0, "优先级权值", noUnit, 0.001, 100000000.0,
                                   kFlag),
                  createModelParam("waitTimeRatio", "double", 1.0, "等待时间权值", noUnit, 0.001, 100000000.0,
                                   kFlag)})})}));

  // The unsigned literals go with the declared type "uint32". The list of included fields is JSON
  // text held in a plain string parameter, hence the escaped quotes, while the additional fields
  // use the type "json".
  const Message_DeviceParam request = createModelDeviceParam(
      "request", "请求参数",
      createModelArrayParam(
          {createModelParam("ip", "string", "127.0.0.1", "服务器IP", noUnit, kFlag),
           createModelParam("port", "uint32", 8787u, "服务器端口", noUnit, 1u, 65535u, kFlag),
           createModelParam("path", "string", "/echo", "请求路径", noUnit, kFlag),
           createModelParam("includedFields", "string",
                            "[\"orderId\", \"orderState\", \"blockId\", \"blockState\", \"location\"]", "包含的字段",
                            noUnit, kFlag),
           createModelParam("additionalJSON", "json", "{\"type\":\"LOAD\"}", "附加字段", noUnit, kFlag)}),
      kFlag);
  // Nothing is compared here: these are only the defaults for the expected status code and
  // response body.
  const Message_DeviceParam condition = createModelDeviceParam(
      "condition", "成功条件",
      createModelArrayParam({createModelParam("statusCode", "uint32", 0u, "HTTP状态码", noUnit, 0u, 99999u, kFlag),
                             createModelParam("responseBody", "string", "{\"msg\":\"success\", \"code\":1000}", "",
                                              noUnit, kFlag)}),
      kFlag);
  // Retrying is off by default. The interval is the only parameter declared here with a unit,
  // seconds, and its minimum of 1 rules out a zero wait.
  const Message_DeviceParam retry = createModelDeviceParam(
      "retry", "重试",
      createModelArrayParam({createModelParam("enabled", "bool", false, "启用重试", noUnit, kFlag),
                             createModelParam("interval", "uint32", 1u, "重试间隔", "s", 1u, 99999u, kFlag),
                             createModelParam("maxTimes", "uint32", 0u, "最大重试次数", noUnit, 0u, 99999u, kFlag)}),
      kFlag);
  // Off by default; by its description, switching it on makes a failed post fail the block as
  // well.
  const Message_DeviceParam failure = createModelDeviceParam(
      "failure", "失败处理",
      createModelArrayParam({createModelParam("failBlock", "bool", false, "失败时使Block失败", noUnit, kFlag)}),
      kFlag);
  // Combines the four groups above into one template device. updateModel reads nothing of this
  // type.
  loadModelDeviceType(createModelDeviceType(
      kHttpPost, "HTTP回包", 100, 0,
      {createModelDevice("HttpPostTemplate", "HTTP回包模板", true, true, {request, condition, retry, failure})}));
}

// runPass calls this after resetting m_model_changed, so a change flagged during the reads leads
// to another call in the next pass.
void VyrDispatcher::updateModel() {
  qlm::chasis::Model* model = qlm::chasis::Model::Instance();
  // All devices write to the same members: with several, the last one listed decides, and with
  // none the earlier values stay.
  for (const std::string& device : model->getModelDevices(kPathPlanning)) {
    // Angle and curve are handed on to m_topology and kept only as locals; the other three factors
    // stay in members of the dispatcher.
    const double angle = modelDouble(kPathPlanning, device, kAngleFactor);
    const double curve = modelDouble(kPathPlanning, device, kCurveFactor);
    m_queue_factor = modelDouble(kPathPlanning, device, kQueueFactor);
    m_slow_down_factor = modelDouble(kPathPlanning, device, kSlowDownFactor);
    m_stop_factor = modelDouble(kPathPlanning, device, kStopFactor);
    m_topology.setAngleFactor(angle);
    m_topology.setCurveFactor(curve);
    // Logged once per device, so with several devices the last line shows the values in force.
    QLM_LOG(debug, kPathPlanning, angle, curve, m_queue_factor, m_slow_down_factor, m_stop_factor);
  }
  for (const std::string& device : model->getModelDevices(kJoinOrder)) {
    m_smart_terminate = model->getModelParam<bool>(modelKey(kJoinOrder, device, kSmartTerminate));
    QLM_LOG(debug, kJoinOrder, m_smart_terminate);
  }
  // As above, the last device listed sets the weights.
  for (const std::string& device : model->getModelDevices(kChooseAgv)) {
    m_dist_ratio = modelDouble(kChooseAgv, device, kDistRatio);
    m_priority_ratio = modelDouble(kChooseAgv, device, kPriorityRatio);
    m_wait_time_ratio = modelDouble(kChooseAgv, device, kWaitTimeRatio);
    QLM_LOG(debug, kChooseAgv, m_dist_ratio, m_priority_ratio, m_wait_time_ratio);
  }
}
