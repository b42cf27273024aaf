// SimRobot: robot requests, move-task lists with bin tasks, and the curve of
// a task.
#include "sim_robot.h"

#include <stdexcept>
#include <unordered_set>

#include "map_holder.h"
#include "sim_util.h"
#include "utils/logger/logger.h"

using nlohmann::json;
using qlm::algorithm::CubicBezier;

// Turns a robot request into changes of the robot's RobotUpdater and of its task status package. A
// request's text is parsed once and its code picks the action; lock, error and goods requests go
// straight to the updater. A move-task list is walked item by item: a bin item is first expanded
// from its bin's template, then the map curve is looked up, and acceptTask records a status entry
// and queues the task. The status package is shared with runCycle, which later updates the entries
// made here by task id. A cancel request only raises a flag that runCycle consumes.
SimRobot::SimRobot(const RobotUpdater& updater, const qlm::protocol::Message_RobotShape& shape)
    : name(updater.m_name), m_shape(shape), m_updater(updater) {}

void SimRobot::executeRobotCMD(const qlm::protocol::vyr::Message_RobotCMD& command) {
  json body;
  if (!command.cmd().empty()) {
    QLM_LOG(info, "executeRobotCMD", command.cmd());
    body = json::parse(command.cmd());
  }
  QLM_LOG(info, name, command.code(), body.dump());
  switch (command.code()) {
    case MOVE_TASK_LIST:
      executeMoveTaskList(body);
      break;
    case CLEAR_TASK_LIST:
      // Nothing is cancelled here. runCycle acts on the flag after its next update, or drops it
      // when no task is queued; while the robot is blocked, stopped or charging the flag stays
      // set.
      m_cancel_request = true;
      break;
    case LOCK: {
      m_updater.setLocked(true);
      // An empty command leaves body null, so a lock request without a nickname still locks and
      // just skips setNickName.
      const auto it = body.is_object() ? body.find("nick_name") : body.end();
      if (it != body.end() && it->is_string()) {
        const std::string nickName = it->get<std::string>();
        QLM_LOG_RAW(info, "Setting nick_name to " + nickName);
        m_updater.setNickName(nickName);
      }
      break;
    }
    case UNLOCK:
      m_updater.unlock();
      break;
    case CLEAR_ERRORS:
      m_updater.clearErrors();
      break;
    case CLEAR_GOODS_BY_GOODS_ID:
      m_updater.clearGoodsByGoodsId(body);
      break;
    case CLEAR_GOODS_BY_CONTAINER:
      m_updater.clearGoodsByContainerName(body);
      break;
    case CLEAR_ALL_GOODS:
      m_updater.clearAllGoods();
      break;
    case SET_CONTAINER_GOODS:
      m_updater.setContainerGoods(body);
      break;
    default:
      // Among them pause, resume, cancel and the relocalisation confirm.
      QLM_LOG_RAW(error, "Unknown command code, will do nothing.");
      break;
  }
}

void SimRobot::executeMoveTaskList(const json& body) {
  // find() on a body that is not an object gives end(), so an empty command lands in this error
  // branch instead of throwing.
  const auto list = body.find("move_task_list");
  if (list == body.end() || !list->is_array()) {
    QLM_LOG(error, "update", "3066", "move_task_list error", body.dump());
    return;
  }
  for (const auto& item : *list) executeMoveTask(item);
}

void SimRobot::executeMoveTask(const json& item) {
  QLM_LOG(debug, "ExecuteMoveTask", item.dump());
  json task = item;
  // A missing source_id reads as SELF_POSITION here, so such an item is not expanded from a bin
  // template, and at("source_id") below throws.
  if (item.contains("binTask") && item.value("source_id", std::string(RobotUpdater::SELF_POSITION)) !=
                                      RobotUpdater::SELF_POSITION) {
    task = resolveBinTask(item);
  }
  const std::string sourceId = task.at("source_id").get<std::string>();
  const std::string targetId = task.at("id").get<std::string>();
  const double percentage = task.contains("percentage") ? task.at("percentage").get<double>() : 1.0;
  QLM_LOG(info, name, "MoveTask", sourceId, targetId, percentage);

  CubicBezier curve;
  // A task from the robot's own position has no start station, so it needs no map and goes on with
  // an empty curve.
  if (sourceId != RobotUpdater::SELF_POSITION) curve = getCurve4Task(sourceId, targetId);

  // The key reads and look-ups that can throw are done before this point, so an item failing in
  // them leaves the published source and target as they were.
  m_task_status_package.set_target_name(targetId);
  m_task_status_package.set_target_label(targetId);
  m_task_status_package.set_source_name(sourceId);
  m_task_status_package.set_source_label(sourceId);
  // Only a floating-point number counts: a whole 1 leaves the last value.
  const auto given = task.find("percentage");
  if (given != task.end() && given->is_number_float()) m_task_status_package.set_percentage(percentage);
  const auto taskId = task.find("task_id");
  if (taskId == task.end() || !taskId->is_string()) return;
  // A repeated id is not queued again. Only the package's source, target and percentage are
  // cleared; the entry already in the list keeps its type and status.
  if (findSameTaskID(taskId->get<std::string>())) {
    m_task_status_package.clear_source_name();
    m_task_status_package.clear_source_label();
    m_task_status_package.clear_target_name();
    m_task_status_package.clear_target_label();
    m_task_status_package.clear_percentage();
    return;
  }
  acceptTask(task, taskId->get<std::string>(), curve, sourceId, targetId, percentage);
}

// The append comes before the pruning because pruning reads the updater's queue: run earlier, it
// would count the new entry among those of tasks no longer queued.
void SimRobot::acceptTask(const json& task, const std::string& taskId, const CubicBezier& curve,
                          const std::string& sourceId, const std::string& targetId, double percentage) {
  auto* entry = m_task_status_package.add_task_status_list();
  entry->set_task_id(taskId);
  entry->set_type(0);
  entry->set_status(qlm::protocol::Message_MoveStatus::NONE);
  QLM_LOG(debug, "SimTaskId", taskId);
  // The whole task is passed on as text, not just its "operation" value; without that key the text
  // is empty.
  const std::string operation = task.contains("operation") ? task.dump() : std::string();
  m_updater.appendNewTask(curve, sourceId, targetId, taskId, percentage, operation);
  pruneTaskStatusList();
}

// Entries of queued tasks are never dropped, since runCycle must still find them by id. With 103
// entries of which 2 are queued, others is 101 and drop is 1, so the oldest entry that is not
// queued goes.
void SimRobot::pruneTaskStatusList() {
  auto* list = m_task_status_package.mutable_task_status_list();
  std::unordered_set<std::string> queued;
  for (const auto& t : m_updater.m_tasks) queued.insert(t.task_id);
  int others = 0;
  for (const auto& entry : *list) others += queued.count(entry.task_id()) ? 0 : 1;
  int drop = others - KEPT_TASK_STATUS_ENTRIES;
  if (drop <= 0) return;
  // Oldest first: the list is in the order the tasks were accepted.
  google::protobuf::RepeatedPtrField<qlm::protocol::Message_TaskStatusInfo> kept;
  // Swap hands each kept entry over without copying it and leaves an empty one behind; the final
  // swap replaces the whole list, so the order of acceptance survives.
  for (auto& entry : *list) {
    if (drop > 0 && !queued.count(entry.task_id())) {
      --drop;
      continue;
    }
    kept.Add()->Swap(&entry);
  }
  list->Swap(&kept);
}

// Needs both bin tables of the robot's map and group and throws when either is absent. A bin that
// is merely not listed is no error: the item then stands alone, without a template.
json SimRobot::resolveBinTask(const json& item) const {
  const std::string& mapName = m_updater.m_map_name;
  const std::string binId = item.value("id", std::string());
  if (binId.empty()) QLM_LOG_RAW(error, "No bin_id for binTask");

  const auto* holder = simutil::MapHolder::instance();
  const simutil::BinPointMapping* binPoints = holder->getBinPointMapping(mapName, m_updater.m_group_name);
  if (!binPoints) {
    QLM_LOG_RAW(error, "No bin point mapping, map " + mapName);
    throw std::runtime_error("No bin point mapping, map name: " + mapName);
  }
  const auto point = binPoints->find(binId);
  // An id that is not in the table is taken as a station name itself.
  const std::string pointName = point != binPoints->end() ? point->second : binId;

  const simutil::BinMapping* bins = holder->getBinMapping(mapName, m_updater.m_group_name);
  if (!bins) {
    QLM_LOG_RAW(error, "No bins, map " + mapName);
    throw std::runtime_error("No bins.");
  }
  json binTask;  // null: the item alone
  const auto bin = bins->find(binId);
  if (bin != bins->end()) {
    const std::string taskName = item.value("binTask", std::string());
    if (taskName.empty()) QLM_LOG_RAW(error, "Empty binTask");
    for (const auto& property : bin->second.property()) {
      if (property.key() != "binTask") continue;
      json templates;
      try {
        templates = json::parse(property.string_value());
      } catch (const json::parse_error& e) {
        QLM_LOG_RAW(error, "Wrong bin task json list: '" + property.string_value() + "'" + e.what());
        continue;
      }
      if (!templates.is_array()) QLM_LOG_RAW(error, "binTask is not array");
      // An array's elements, an object's members or the single value.
      for (const auto& element : templates) {
        QLM_LOG_RAW(info, element.dump());
        if (!element.is_object() || !element.contains(taskName)) continue;
        QLM_LOG_RAW(info, "Found binTask " + taskName);
        binTask = element.at(taskName);
        QLM_LOG_RAW(info, "binTask json str: " + binTask.dump());
      }
    }
  }
  // The item wins over the template: a template {"operation":"load","percentage":0.5} with an item
  // percentage of 0.8 gives operation "load" and 0.8. A null in the item removes the template's
  // key. The id is set after the merge, because the item's own id is the bin's and would otherwise
  // replace the station.
  json task = binTask.is_null() ? json::object() : binTask;
  task.merge_patch(item);
  task["id"] = pointName;
  QLM_LOG(info, "FinalTaskJSON", task.dump());
  return task;
}

// Entries of finished tasks match too, so an id can be used again only once pruning has removed
// its entry.
bool SimRobot::findSameTaskID(const std::string& taskId) const {
  for (const auto& entry : m_task_status_package.task_status_list()) {
    if (entry.task_id() == taskId) {
      QLM_LOG_RAW(info, "find task_id already exist: " + taskId);
      return true;
    }
  }
  return false;
}

// A missing station or curve does not stop the task: executeMoveTask queues it with the empty
// curve returned here.
CubicBezier SimRobot::getCurve4Task(const std::string& sourceId, const std::string& targetId) const {
  const auto* holder = simutil::MapHolder::instance();
  const qlm::protocol::Message_Map* map = holder->getMap(m_updater.m_map_name, m_updater.m_group_name);
  if (!map) throw std::runtime_error("No map");
  const auto* source = simutil::findStation(*map, sourceId);
  const auto* target = simutil::findStation(*map, targetId);
  if (!source) {
    QLM_LOG(error, name, "CannotFindPoint", sourceId);
    return CubicBezier();
  }
  // Only the target may be a bin. A station of that name is tried first, so it takes precedence
  // over a bin with the same name.
  if (!target) {
    const simutil::BinPointMapping* binPoints =
        holder->getBinPointMapping(m_updater.m_map_name, m_updater.m_group_name);
    if (!binPoints) throw std::runtime_error("No bin-point mapping.");
    const auto point = binPoints->find(targetId);
    if (point == binPoints->end()) {
      QLM_LOG(error, name, "CannotFindPoint", targetId);
      return CubicBezier();
    }
    target = simutil::findStation(*map, point->second);
    if (!target) {
      QLM_LOG(error, name, "CannotFindBinPoint", targetId, point->second);
      return CubicBezier();
    }
  }
  // Stations may have been found by label, so the curve ends are compared with their instance
  // names, not with the ids of the task. Direction counts: a curve from A to B does not serve a
  // task from B to A.
  for (const auto& curve : map->advanced_curve_list()) {
    if (curve.start_pos().instance_name() == source->instance_name() &&
        curve.end_pos().instance_name() == target->instance_name()) {
      QLM_LOG(info, name, "TaskCurve", source->instance_name(), target->instance_name());
      return simutil::create_curve(curve);
    }
  }
  QLM_LOG(error, name, "CannotFindCurve", source->instance_name(), target->instance_name());
  return CubicBezier();
}
