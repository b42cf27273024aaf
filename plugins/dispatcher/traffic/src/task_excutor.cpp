// TaskExcutor: the states, following the robot's reports of its steps, the
// window of a pass and the small queries of the other steps.
#include "traffic/task_excutor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "stopwatch.h"
#include "task_excutor_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

using namespace task_excutor;

namespace {

uint64_t loadWord(const char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// The key a step id is found by: the length and three words of it (front,
// middle, back) mixed, or every byte of a short id. Step ids are random
// texts (all of their words differ), so this sorts them apart as well as a
// hash of every byte at a fraction of the cost; ids that share a key are
// told apart by comparing the texts, as with any hash.
size_t stepIdKey(const std::string& id) {
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ULL;
  const char* bytes = id.data();
  const size_t size = id.size();
  uint64_t key = (static_cast<uint64_t>(size) + 1) * kMix;
  if (size >= sizeof(uint64_t)) {
    key = (key ^ loadWord(bytes)) * kMix;
    key = (key ^ loadWord(bytes + (size - sizeof(uint64_t)) / 2)) * kMix;
    key = (key ^ loadWord(bytes + size - sizeof(uint64_t))) * kMix;
  } else {
    for (size_t i = 0; i < size; ++i) key = (key ^ static_cast<unsigned char>(bytes[i])) * kMix;
  }
  return static_cast<size_t>(key ^ (key >> 29));
}

}  // namespace

std::string excutorStateText(int32_t state) {
  switch (state) {
    case TaskExcutor::None:
      return "None";
    case TaskExcutor::WAITING:
      return "WAITING";
    case TaskExcutor::RUNNING:
      return "RUNNING";
    case TaskExcutor::SUSPENDED:
      return "SUSPENDED";
    case TaskExcutor::FINISHED:
      return "FINISHED";
    case TaskExcutor::FAILED:
      return "FAILED";
    case TaskExcutor::BLOCKED:
      return "BLOCKED";
    case TaskExcutor::PLAN:
      return "PLAN";
    case TaskExcutor::Error:
      return "Error";
    case TaskExcutor::CANCEL:
      return "CANCEL";
    default:
      return "UNKNOW";  // so spelled in the logs operators read
  }
}

void TaskExcutor::reset() {
  m_state = RUNNING;
  m_block_id.clear();
  m_excutor_list.clear();
  m_out_list.clear();
  m_path_list.clear();
  m_stops_short = false;
  if (m_robot) m_robot->clearQLMTaskList();
}

void TaskExcutor::run(const std::vector<RobotMoveTask>& newTasks, const std::string& blockId) {
  m_block_id = blockId;
  m_state = RUNNING;
  updateRobotDetailTask(newTasks);
  runDetailTask();
  const int64_t from = steadyNowNs();
  runCollision();
  m_collision_ns += steadyNowNs() - from;
}

int64_t TaskExcutor::takeCollisionNs() {
  const int64_t taken = m_collision_ns;
  m_collision_ns = 0;
  return taken;
}

bool TaskExcutor::hasTasks() const { return !m_excutor_list.empty(); }

void TaskExcutor::keepSentTasks() {
  m_excutor_list = m_out_list;
  m_stops_short = true;
}

// ---- following the reports ----

void TaskExcutor::updateStatus() {
  m_last_failed_task = RobotMoveTask();
  const auto& reports = m_robot->status.moves_status().task_status_package().task_status_list();
  // A robot reports every step it still knows (a hundred and more) and the
  // executor holds tens: the steps are found by their ids' keys.
  thread_local StepsById byId;
  byId.entries.clear();
  byId.dropped = 0;
  if (!reports.empty()) {
    for (size_t i = 0; i < m_excutor_list.size(); ++i) byId.entries.emplace_back(stepIdKey(m_excutor_list[i].task_id), i);
    std::sort(byId.entries.begin(), byId.entries.end());
  }
  for (const auto& report : reports) {
    applyReport(report.task_id(), static_cast<int32_t>(report.status()), byId);
    if (m_state == FAILED || m_state == CANCEL) break;
  }
  QLM_LOG(debug, "current_excutor_list", m_robot->name, m_excutor_list.size(), excutorStateText(m_state));
}

// Every step with the id, front to back, as a walk of the list meets them.
void TaskExcutor::applyReport(const std::string& taskId, int32_t status, StepsById& byId) {
  const size_t key = stepIdKey(taskId);
  auto match = std::lower_bound(byId.entries.begin(), byId.entries.end(), std::make_pair(key, size_t{0}));
  for (; match != byId.entries.end() && match->first == key; ++match) {
    if (match->second < byId.dropped) continue;  // erased
    const size_t i = match->second - byId.dropped;
    RobotMoveTask& step = m_excutor_list[i];
    if (step.task_id != taskId) continue;
    switch (status) {
      case kReportFinished:
        QLM_LOG(debug, "move_status Finished!", m_robot->name, step.source_point_id, step.target_point_id,
                step.task_id);
        if (i + 1 == m_excutor_list.size()) {
          m_state = FINISHED;
          m_excutor_list.clear();
        } else {
          m_excutor_list.erase(m_excutor_list.begin(), m_excutor_list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
        byId.dropped += i + 1;
        return;  // the steps after it are other entries' business
      case kReportFailed:
      case kReportCanceled: {
        m_last_failed_task = step;
        const std::string text = (status == kReportFailed ? kFailedText : kCanceledText) + step.toJSON().dump();
        QLM_LOG_TEXT(error, text);
        m_robot->setCurOrderMsg(text);
        m_state = status == kReportFailed ? FAILED : CANCEL;
        break;
      }
      case kReportSuspended:
        m_robot->setCurOrderMsg(kSuspendText + step.toJSON().dump());
        m_state = SUSPENDED;
        break;
      default:
        m_state = RUNNING;
        if (status == kReportRunning) refreshProgress(step);
        break;
    }
  }
}

void TaskExcutor::refreshProgress(RobotMoveTask& step) const {
  for (const auto& position : m_robot->topoPositions) {
    if (position.sourceId != step.source_point_id || position.targetId != step.target_point_id) continue;
    if (step.percentage > position.percentage) {
      step.start_percentage = position.percentage;
      qlm::algorithm::PathCost edge;
      if (m_robot->getEdge(step.source_point_id, step.target_point_id, edge) && edge.curve) {
        step.remaining_length = edge.curve->getTotalLength() * (step.percentage - step.start_percentage);
      }
    } else {
      step.start_percentage = step.percentage - kEpsilon;
      step.remaining_length = 0.0;
    }
  }
}

bool TaskExcutor::inRunningExternalTask() {
  if (m_state == FINISHED) {
    QLM_LOG(debug, "inRunningExternalTask", m_robot->name, "Cur Task is FINISHED");
    return false;
  }
  const auto& moves = m_robot->status.moves_status();
  const int32_t overall = static_cast<int32_t>(moves.task_status());
  if (overall == kReportFailed || overall == kReportCanceled) {
    QLM_LOG(debug, "inRunningExternalTask", m_robot->name, overall);
    return true;
  }
  for (const auto& report : moves.task_status_package().task_status_list()) {
    if (report.status() != kReportRunning && report.status() != kReportSuspended) continue;
    for (const RobotMoveTask& step : m_excutor_list) {
      if (step.task_id == report.task_id()) {
        QLM_LOG(debug, "inRunningExternalTask", m_robot->name, report.task_id(), false);
        return false;
      }
    }
    QLM_LOG(debug, "inRunningExternalTask", m_robot->name, report.task_id(), true);
    return true;
  }
  QLM_LOG(debug, "inRunningExternalTask", m_robot->name, "no running task", true);
  return true;
}

// ---- the window ----

void TaskExcutor::runDetailTask() {
  updateStatus();
  const int32_t overall = static_cast<int32_t>(m_robot->status.moves_status().task_status());
  if (m_robot->paused) {
    // The robot keeps what it holds until it reports the pause.
    if (overall == kReportSuspended) m_out_list.clear();
    return;
  }
  if (m_excutor_list.empty()) {
    m_out_list.clear();
    if (m_state == RUNNING) m_state = FINISHED;
    return;
  }
  DispatchSite* owner = m_robot->dispatcher;
  const double planDist = owner ? owner->PlanDist.get() : 0.0;
  size_t window = 0;
  if (overall != kReportSuspended && planDist > 0.0) {
    double sum = 0.0;
    while (window < m_excutor_list.size()) {
      const RobotMoveTask& step = m_excutor_list[window++];
      sum += step.remaining_length;
      if (step.stop_at_end || sum >= planDist) break;
    }
  }
  // Copied over the last pass's window: its steps' buffers are kept.
  assignMoveTasks(m_out_list, m_excutor_list.data(), m_excutor_list.data() + window);
  if (owner) {
    for (auto& door : owner->m_doors) {
      door.second.modifyTask(m_robot->group, m_robot->name, m_excutor_list, m_out_list);
    }
    for (auto& lift : owner->m_lifts) lift.second.modifyTask(*m_robot, m_excutor_list, m_out_list);
  }
  QLM_LOG(debug, "DetailTask", m_robot->name, m_out_list.size(), planDist, excutorStateText(m_state),
          m_excutor_list.size());
}
