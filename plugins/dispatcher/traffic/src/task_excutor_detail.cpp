// TaskExcutor: merging the task dispatcher's new list into the driving
// steps. An extended route has its new edges appended, a shortened one
// drops the steps no longer on it (unless the robot holds them), a new one
// keeps only what the robot was sent. Appended edges are cut into steps of
// about PlanStep metres, each with its own task id (only an edge's last
// piece keeps the edge's stop at its end); steps before a path
// into a mutex region stop for the block group where the site says so, and
// a map-switch step goes before the first step in another area.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "orders/order_ids.h"
#include "planning/numeric.h"
#include "task_excutor_texts.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "traffic/task_excutor.h"
#include "utils/logger/logger.h"

using namespace task_excutor;

namespace {

// Operations after which the robot must arrive without a set heading.
bool plainOperation(const std::string& operation) {
  return operation.empty() || operation == "Wait" || operation == "wait";
}

bool onRoute(const RobotMoveTask& step) {
  return step.source_point_id >= 0 && step.target_point_id >= 0 && step.id != SELF_POSITION;
}

// Where in `previous` the robot is: a route that passes an edge twice
// holds next's first edge more than once, and the occurrence the robot is
// at is the one from which previous's edges run on as the steps still
// held do (to previous's end). The first occurrence when that says nothing
// (-1: nowhere).
int64_t robotOccurrence(const std::vector<RobotMoveTask>& previous, const RobotMoveTask& first,
                        const std::vector<RobotMoveTask>& held) {
  int64_t firstFound = -1;
  size_t found = 0;
  for (size_t j = 0; j < previous.size(); ++j) {
    if (!sameEdge(previous[j], first)) continue;
    if (firstFound < 0) firstFound = static_cast<int64_t>(j);
    ++found;
  }
  if (found < 2) return firstFound;
  std::vector<const RobotMoveTask*> runs;  // one per edge still held, in order
  for (const RobotMoveTask& step : held) {
    if (!onRoute(step)) continue;
    if (runs.empty() || !sameEdge(*runs.back(), step)) runs.push_back(&step);
  }
  for (size_t j = static_cast<size_t>(firstFound); j < previous.size(); ++j) {
    if (!sameEdge(previous[j], first)) continue;
    if (runs.empty() || j + runs.size() != previous.size()) continue;
    bool same = true;
    for (size_t r = 0; same && r < runs.size(); ++r) same = sameEdge(previous[j + r], *runs[r]);
    if (same) return static_cast<int64_t>(j);
  }
  return firstFound;
}

// The tail of `next` that extends `previous`, and where next's first edge
// lies in previous (-1: nowhere).
std::vector<RobotMoveTask> extension(const std::vector<RobotMoveTask>& previous, const std::vector<RobotMoveTask>& next,
                                     const std::vector<RobotMoveTask>& held, int64_t& k) {
  k = robotOccurrence(previous, next.front(), held);
  if (k < 0) return next;
  std::vector<RobotMoveTask> append;
  for (size_t i = 0; i < next.size(); ++i) {
    const size_t at = static_cast<size_t>(k) + i;
    if (at < previous.size()) {
      if (!sameEdge(next[i], previous[at])) break;
    } else {
      append.push_back(next[i]);
    }
  }
  return append;
}

}  // namespace

void TaskExcutor::updateRobotDetailTask(const std::vector<RobotMoveTask>& newTasks) {
  m_route_kept = false;
  if (newTasks.empty()) return;
  int64_t k = -1;
  const std::vector<RobotMoveTask> append = extension(m_path_list, newTasks, m_excutor_list, k);

  if (append.empty()) {
    if (k < 0) return;
    // How far the new route runs along the last one from where the robot is.
    size_t common = 0;
    while (common < newTasks.size() && static_cast<size_t>(k) + common < m_path_list.size() &&
           sameEdge(newTasks[common], m_path_list[static_cast<size_t>(k) + common])) {
      ++common;
    }
    if (common < newTasks.size()) {
      // The new route leaves the last one within its length (a way round,
      // longer or shorter): the robot follows it from where they part.
      if (leaveRoute(newTasks, common)) assignMoveTasks(m_path_list, newTasks.data(), newTasks.data() + newTasks.size());
      return;
    }
    if (static_cast<size_t>(k) + newTasks.size() >= m_path_list.size()) return;
    // The route became shorter: keep what the robot holds and what is
    // still on the route.
    size_t sentPos = 0;
    size_t routePos = 0;
    std::vector<RobotMoveTask> kept;
    for (const RobotMoveTask& step : m_excutor_list) {
      bool keep = false;
      size_t j = sentPos;
      while (j < m_out_list.size() && m_out_list[j].task_id != step.task_id) ++j;
      sentPos = j;
      keep = j < m_out_list.size();
      if (!keep && routePos < newTasks.size() &&
          (step.source_point_id == -1 || step.target_point_id == -1 || step.id == SELF_POSITION)) {
        keep = true;
      }
      if (!keep) {
        size_t r = routePos;
        while (r < newTasks.size() && !sameEdge(newTasks[r], step)) ++r;
        routePos = r;
        keep = r < newTasks.size();
      }
      if (keep) kept.push_back(step);
    }
    QLM_LOG(debug, "updateRobotDetailTask", m_robot->name, "removePath", m_out_list.size(), kept.size(),
            m_excutor_list.size(), append.size(), m_path_list.size(), k, newTasks.size());
    m_excutor_list = std::move(kept);
    // Past the last edge of the new route that a kept step is on.
    size_t routeEnd = 0;
    for (const RobotMoveTask& step : m_excutor_list) {
      if (!onRoute(step)) continue;
      for (size_t r = routeEnd > 0 ? routeEnd - 1 : 0; r < newTasks.size(); ++r) {
        if (sameEdge(newTasks[r], step)) {
          routeEnd = r + 1;
          break;
        }
      }
    }
    // A new route that leaves the old one (a detour, or a loop dropped or
    // added) keeps the steps up to where it leaves; its edges from there on
    // are driving steps too, or the list would run out before the route's
    // end and the move would count as done short of its target.
    if (routeEnd > 0 && routeEnd < newTasks.size()) {
      const size_t restSize = newTasks.size() - routeEnd;
      appendPieces(newTasks.data() + routeEnd, restSize, false, m_excutor_list.size());
      m_excutor_list.back().reach_angle = newTasks.back().reach_angle;
      markBlockGroupStops();
      insertMapSwitches();
      QLM_LOG(debug, "updateRobotDetailTask", m_robot->name, "rejoin", routeEnd, restSize, m_excutor_list.size());
    }
    assignMoveTasks(m_path_list, newTasks.data(), newTasks.data() + newTasks.size());
    return;
  }

  if (append.size() == newTasks.size()) {
    QLM_LOG(debug, "pathAppend", m_robot->name, m_out_list.size(), m_excutor_list.size(), append.size(),
            m_path_list.size(), newTasks.size());
    // A new route: the robot keeps what it was sent.
    assignMoveTasks(m_excutor_list, m_out_list.data(), m_out_list.data() + m_out_list.size());
  }
  // Only a new route can hold steps the robot was sent: an extension's
  // edges come after all of them (a loop can bring a sent edge back).
  appendPieces(append.data(), append.size(), append.size() == newTasks.size(), m_excutor_list.size());
  if (!m_excutor_list.empty()) m_excutor_list.back().reach_angle = append.back().reach_angle;
  markBlockGroupStops();
  insertMapSwitches();

  for (const RobotMoveTask& step : m_excutor_list) {
    QLM_LOG(debug, "updateRobotDetailTask", m_robot->name, step.source_point_id, step.target_point_id, step.source_id,
            step.id, step.task_id);
  }
  QLM_LOG(debug, "updateRobotDetailTask", m_robot->name, m_out_list.size(), m_excutor_list.size(), append.size(),
          m_path_list.size(), newTasks.size());
  // Copied over the last route's copy: its tasks' buffers are kept.
  assignMoveTasks(m_path_list, newTasks.data(), newTasks.data() + newTasks.size());
}

bool TaskExcutor::leaveRoute(const std::vector<RobotMoveTask>& newTasks, size_t common) {
  // The steps stay up to the first one on an edge past the routes' common
  // part (matched in order: a loop can bring an edge back). Steps before
  // the first one on the common part stay too: the robot drives them to
  // get there. (The common part can begin with an edge the robot has
  // finished since the route was planned.)
  size_t first = m_excutor_list.size();
  size_t routePos = 0;
  for (size_t i = 0; i < m_excutor_list.size() && first == m_excutor_list.size(); ++i) {
    if (!onRoute(m_excutor_list[i])) continue;
    for (size_t r = 0; r < common; ++r) {
      if (sameEdge(newTasks[r], m_excutor_list[i])) {
        first = i;
        routePos = r;
        break;
      }
    }
  }
  size_t cut = m_excutor_list.size();
  if (first == m_excutor_list.size()) {
    // The robot has finished the whole common part since: it can take the
    // new route when it stands where the two part.
    const auto next = std::find_if(m_excutor_list.begin(), m_excutor_list.end(), onRoute);
    if (common == 0 || next == m_excutor_list.end() || next->source_point_id != newTasks[common - 1].target_point_id) {
      QLM_LOG(warning, "updateRobotDetailTask", m_robot->name, "keepRoute", common, newTasks.size(), first,
              newTasks.front().source_point_id, newTasks.front().target_point_id);
      m_route_kept = true;
      return false;
    }
    cut = static_cast<size_t>(next - m_excutor_list.begin());
    first = cut;
  }
  for (size_t i = first; i < m_excutor_list.size() && cut == m_excutor_list.size(); ++i) {
    if (!onRoute(m_excutor_list[i])) continue;
    while (routePos < common && !sameEdge(newTasks[routePos], m_excutor_list[i])) ++routePos;
    if (routePos == common) cut = i;
  }
  for (size_t i = cut; i < m_excutor_list.size(); ++i) {
    const std::string& id = m_excutor_list[i].task_id;
    if (std::none_of(m_out_list.begin(), m_out_list.end(), [&](const RobotMoveTask& sent) { return sent.task_id == id; })) {
      continue;
    }
    // The robot holds steps past the point where the routes part: it
    // cannot be turned onto the new route there, so it keeps the last one.
    QLM_LOG(warning, "updateRobotDetailTask", m_robot->name, "keepRoute", common, newTasks.size(), i,
            m_excutor_list[i].source_point_id, m_excutor_list[i].target_point_id);
    m_route_kept = true;
    return false;
  }
  // The steps from `cut` on make room for the new route's pieces.
  const size_t restSize = newTasks.size() - common;
  appendPieces(newTasks.data() + common, restSize, false, cut);
  m_excutor_list.back().reach_angle = newTasks.back().reach_angle;
  markBlockGroupStops();
  insertMapSwitches();
  QLM_LOG(debug, "updateRobotDetailTask", m_robot->name, "leaveRoute", m_out_list.size(), cut, common, restSize,
          m_excutor_list.size(), m_path_list.size(), newTasks.size());
  return true;
}

void TaskExcutor::appendPieces(const RobotMoveTask* append, size_t count, bool mayBeSent, size_t keep) {
  DispatchSite* owner = m_robot->dispatcher;
  const double planStep = owner ? owner->PlanStep.get() : 1.0;
  const RobotMoveTask& lastOfRoute = append[count - 1];
  size_t sentPos = 0;
  // A step the robot was already sent: on the same edge, ending no earlier.
  auto alreadySent = [&](const RobotMoveTask& piece) {
    if (!mayBeSent) return false;
    for (size_t j = sentPos; j < m_out_list.size(); ++j) {
      if (sameEdge(m_out_list[j], piece) && m_out_list[j].percentage + kEpsilon >= piece.percentage) {
        sentPos = j;
        return true;
      }
    }
    return false;
  };
  // The list is its first `made` steps; those past them are storage for
  // the next pieces, each written over in full from its edge.
  size_t made = keep;
  auto nextPiece = [&](const RobotMoveTask& edge) -> RobotMoveTask& {
    if (made == m_excutor_list.size()) m_excutor_list.emplace_back();
    RobotMoveTask& piece = m_excutor_list[made];
    // Its arguments are changed next (setDispatcherArgs).
    assignMoveTaskKeepingArgs(piece, edge);
    return piece;
  };
  auto add = [&](RobotMoveTask& piece) {
    piece.task_id = newUuid();
    setDispatcherArgs(piece);
    ++made;
  };

  for (size_t q = 0; q < count; ++q) {
    const RobotMoveTask& edge = append[q];
    const bool lastEdge = q + 1 == count;
    double rest = edge.remaining_length;
    double start = 0.0;
    if (q == 0) {
      start = edge.start_percentage;
      rest = (1.0 - start) * edge.remaining_length;
    }
    const bool switchMapEdge =
        m_robot->isSwitchMapPoint(edge.source_point_id) || m_robot->isSwitchMapPoint(edge.target_point_id);
    if (lastEdge || switchMapEdge) {
      RobotMoveTask& whole = nextPiece(edge);
      whole.remaining_length = rest;
      if (alreadySent(whole)) continue;
      if (made > 0 && lastOfRoute.recognize > 0) {
        m_excutor_list[made - 1].reach_angle = -1.0;
        m_excutor_list[made - 1].stop_at_end = 1;
      }
      add(whole);
      continue;
    }
    bool appended = false;
    for (bool lastPiece = false; !lastPiece;) {
      RobotMoveTask& piece = nextPiece(edge);
      piece.reach_angle = qlm::algorithm::PI;
      // The robot stops where the edge ends, not at the end of every piece:
      // the last piece gets the edge's stop below.
      piece.stop_at_end = 0;
      piece.start_percentage = start;
      if (2.0 * planStep <= rest) {
        piece.percentage = start + planStep / edge.remaining_length;
        piece.remaining_length = planStep;
        rest -= planStep;
        start = piece.percentage;
      } else {
        lastPiece = true;
        piece.percentage = 1.0;
        piece.remaining_length = rest;
        if (q + 2 == count && (!plainOperation(lastOfRoute.operation) || lastOfRoute.recognize > 0)) {
          piece.reach_angle = -1.0;
        }
      }
      if (alreadySent(piece)) continue;
      add(piece);
      appended = true;
    }
    if (appended && edge.stop_at_end && made > 0) m_excutor_list[made - 1].stop_at_end = 1;
  }
  m_excutor_list.erase(m_excutor_list.begin() + static_cast<std::ptrdiff_t>(made), m_excutor_list.end());
}

void TaskExcutor::setDispatcherArgs(RobotMoveTask& task) const {
  DispatchSite* owner = m_robot->dispatcher;
  if ((owner && owner->CompatibleOldQLM.get()) || m_robot->mapfUnfinished || !task.operationArgs().is_object()) return;
  nlohmann::json& args = task.editOperationArgs()["dispatcherArgs"];
  if (!args.is_object()) args = nlohmann::json::object();
  args["startP"] = task.start_percentage;
  args["endP"] = task.percentage;
}

void TaskExcutor::markBlockGroupStops() {
  for (size_t i = 0; i + 1 < m_excutor_list.size(); ++i) {
    RobotMoveTask& step = m_excutor_list[i];
    const RobotMoveTask& next = m_excutor_list[i + 1];
    if (step.percentage >= 1.0 - kEpsilon && m_robot->stopForBlockGroupPoints.count(step.target_point_id) &&
        m_robot->isPathInBlockRegion(next.source_point_id, next.target_point_id)) {
      step.stop_at_end = 1;
      QLM_LOG(debug, "stop4blockGroup", m_robot->name, step.source_point_id, step.target_point_id);
    }
  }
}

namespace {

// The landmark of `id` in the robot's network, as getLandmark(id, false)
// gives it, without the copy: an empty record when there is none.
const qlm::algorithm::Landmark& landmarkOf(const Robot& robot, int32_t id) {
  static const qlm::algorithm::Landmark kNone;
  const qlm::algorithm::TopoGraph* topology = robot.groupTopology();
  if (!topology) return kNone;
  auto it = topology->landmarks.find(id);
  return it == topology->landmarks.end() ? kNone : it->second;
}

}  // namespace

void TaskExcutor::insertMapSwitches() {
  std::string map = m_robot->currentMap;
  // The list is built anew only from the first switch step on; the trace
  // only for a debug record that may be written.
  std::vector<RobotMoveTask> steps;
  const bool traced = qlm::log::mayOpen(boost::log::trivial::debug);
  std::string trace;
  for (size_t i = 0; i < m_excutor_list.size(); ++i) {
    RobotMoveTask& step = m_excutor_list[i];
    const qlm::algorithm::Landmark& target = landmarkOf(*m_robot, step.target_point_id);
    if (!step.switch_map.empty()) {
      map = step.switch_map;
    } else if (target.id >= 0 && !target.switchMap && target.area != map) {
      // A point of no known map gives no switch: there is no map to switch to.
      if (steps.empty()) {
        steps.reserve(m_excutor_list.size() + 1);
        std::move(m_excutor_list.begin(), m_excutor_list.begin() + static_cast<std::ptrdiff_t>(i),
                  std::back_inserter(steps));
      }
      const qlm::algorithm::Landmark& source = landmarkOf(*m_robot, step.source_point_id);
      RobotMoveTask switchStep;
      switchStep.generateSwitchMapTask(source.id, source.name, m_robot->getAreaMapName(target.area), target.area);
      steps.push_back(std::move(switchStep));
      map = target.area;
    }
    if (traced) {
      trace += std::to_string(step.source_point_id) + "," + std::to_string(step.target_point_id) + "," + target.area +
               "," + map + "," + step.switch_map + "|";
    }
    if (!steps.empty()) steps.push_back(std::move(step));
  }
  QLM_LOG(debug, "switchMap", m_robot->name, trace);
  if (!steps.empty()) m_excutor_list = std::move(steps);
}
