// The robot phase of a pass (the multi-agent planning step and every
// robot's block, task and executor steps) and the small robot queries the
// other steps use.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher_errors.h"
#include "planning/numeric.h"
#include "stopwatch.h"
#include "traffic/mapf_steps.h"
#include "utils/error_codes.h"
#include "utils/logger/logger.h"
#include "vyr_dispatcher.h"

namespace {

const char* const kPlannerVersion = "Z-0.18.4.0329";
const char* const kMapfTag = "MAPF";
const char* const kMapfException = "MAPF C++ exception";

// The re-planning searches run ahead: below this many they are left to the
// task steps (the hand-over costs more than it saves); workers at most.
constexpr size_t kReplanAheadMinimum = 8;
constexpr size_t kReplanWorkers = 8;

// A planner option that needs MAPF, its error and text.
struct MapfOption {
  // A pointer to member lets the static table below name parameters without a dispatcher at hand;
  // runOrder reads one as (this->*option.param).get().
  qlm::MutableParam<bool> VyrDispatcher::*param;
  uint16_t code;
  const char* text;
};

// Drives both branches of runOrder. With MAPF on, the three codes are cleared whatever the options
// say; with MAPF off, a code is raised while its option is on and cleared once it is off.
const MapfOption kMapfOptions[] = {
    {&VyrDispatcher::MAPF_MovablePark, kErrorMovableParkWithoutMapf,
     "MovablePark: MAPF is off. You should turn off MovablePark or turn on MAPF."},
    {&VyrDispatcher::MAPF_FinalPoint, kErrorFinalPointWithoutMapf,
     "FinalPoint: MAPF is off. You should turn off FinalPoint or turn on MAPF."},
    // "Collosion" is the text operators know.
    {&VyrDispatcher::MAPF_PhysicalCollision, kErrorPhysicalCollisionWithoutMapf,
     "PhysicalCollosion: MAPF is off. You should turn off PhysicalCollosion or turn on MAPF."},
};

// Runs a planner step; false with the failure's text when it throws (a
// standard exception's text, a thrown text or number, or "unknown").
template <typename Step>
bool runPlannerStep(Step step, std::string& failure) {
  // A handler for a plain number matches the exact type thrown, without conversion: a thrown
  // uint64_t 7 gives "7", while a thrown int 7 falls through to "unknown". A null text becomes an
  // empty failure instead of being assigned to the string.
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (const char* text) {
    failure = text ? text : "";
  } catch (const std::string& text) {
    failure = text;
  } catch (uint64_t number) {
    failure = std::to_string(number);
  } catch (...) {
    failure = "unknown";
  }
  // Reached after a failure, since the success path has already returned. The exception ends here,
  // so the caller must turn the false result into a state flag.
  QLM_LOG(error, kMapfException, failure);
  return false;
}

void raiseError(uint16_t code, const std::string& text) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  // An error that already stands keeps its first text, so a condition that lasts over many passes
  // is set once and not again in each pass.
  if (!codes->errorExists(code)) codes->setError(code, text);
}

void clearError(uint16_t code) {
  qlm::ErrorCodes* codes = qlm::ErrorCodes::Instance();
  if (codes->errorExists(code)) codes->clearError(code);
}

// Adds a segment, merged into the last one when it is on the same path.
void addSegment(std::vector<OccupiedSegment>& segments, int32_t from, int32_t to, double start, double end) {
  // Only the last segment is compared. Path 5 to 6 at 0.2-0.4 followed by 5 to 6 at 0.4-0.9
  // becomes one segment 0.2-0.9, whereas coming back to 5 to 6 after another path starts a new
  // segment.
  if (!segments.empty() && segments.back().fromId == from && segments.back().toId == to) {
    segments.back().startFraction = std::min(segments.back().startFraction, start);
    segments.back().endFraction = std::max(segments.back().endFraction, end);
    return;
  }
  OccupiedSegment segment;
  segment.fromId = from;
  segment.toId = to;
  segment.startFraction = start;
  segment.endFraction = end;
  segments.push_back(segment);
}

// Splits a robot tag "R1:1,R2:0" and converts each number with `read`.
template <typename Value, typename Read>
void parseRobotTag(const std::string& tag, std::map<std::string, Value>& out, Read read) {
  // For "R1:1,R2:0" the first comma is at 4, giving the piece "R1:1"; start moves to 5, no further
  // comma is found, and "R2:0" is the last piece. Entries already in `out` stay unless the tag
  // names the same robot, and of two pieces for one robot the later wins.
  QLM_LOG(debug, "parseTag", tag);
  if (tag.empty()) {
    QLM_LOG_TEXT(error, "Empty tag");
    return;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = tag.find(',', start);
    const std::string piece = tag.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t colon = piece.find(':');
    // A piece needs exactly one colon. "R1" or "R1:1:2" is logged and skipped while the others are
    // still read; a trailing comma leaves an empty piece that is logged the same way.
    if (colon != std::string::npos && piece.find(':', colon + 1) == std::string::npos) {
      out[piece.substr(0, colon)] = read(piece.substr(colon + 1));
    } else {
      QLM_LOG_TEXT(error, "unit_data size wrong: " + piece);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

}  // namespace

// The steps run as separate loops over the robots because later ones build on what earlier ones
// leave for the whole fleet: blocks, then the occupied paths, the joint plan, the task steps and
// at last the executor steps with the waits they record. The two planner flags,
// m_mapf_init_pending and m_mapf_not_ready, are only raised here, never lowered.
void VyrDispatcher::runOrder() {
  if (m_reboot_disconnect) return;
  // The planning run and the executor steps record this pass's waits.
  m_wait_for.clear();
  // Both marks belong to one pass. They are lowered before the planner steps, and mapfUnfinished
  // is raised again below when planning fails or MAPF has just been turned off.
  for (auto& robot : m_robots) {
    robot.second.mapfUnfinished = false;
    robot.second.mapfSelfPlan = false;
  }
  QLM_LOG(debug, kMapfTag, kPlannerVersion, MAPF.get(), MAPF_MovablePark.get(), MAPF_FinalPoint.get(),
          MAPF_PhysicalCollision.get(), MAPF_SleepInBin.get(), MAPF_Vision.get(), MAPF_TimeLimit.get(),
          MAPF_StepLimit.get());
  mapf::PlannerSteps& steps = mapf::plannerSteps();
  mapf::MapfContext& context = mapf::MapfContext::instance();
  if (MAPF.get()) {
    std::string failure;
    if (!runPlannerStep([&] {
          steps.initialization(this);
          steps.agentLocation(this);
        }, failure)) {
      // A failed preparation does not end the pass: the flag makes the multipathPlan step below be
      // skipped, and the robots' block, task and executor steps still run.
      m_mapf_init_pending = true;
    }
    for (const MapfOption& option : kMapfOptions) clearError(option.code);
    const bool finalPoint = MAPF_FinalPoint.get();
    // A changed option asks for a new initialization, but this pass's initialization has already
    // run. So the joint plan is left out for this pass and the robots are marked unfinished below,
    // with kErrorMapfFailed raised.
    if (finalPoint != m_last_final_point) {
      m_mapf_init_pending = true;
      QLM_LOG(debug, kMapfTag, "Auto Re-Init MAPF by Using Final Point");
      m_last_final_point = finalPoint;
    }
    const bool sleepInBin = MAPF_SleepInBin.get();
    if (sleepInBin != m_last_sleep_in_bin) {
      m_mapf_init_pending = true;
      QLM_LOG(debug, kMapfTag, "Auto Re-Init MAPF by Using Sleepping Strategy");
      m_last_sleep_in_bin = sleepInBin;
    }
  } else {
    for (const MapfOption& option : kMapfOptions) {
      if ((this->*option.param).get()) {
        raiseError(option.code, option.text);
      } else {
        clearError(option.code);
      }
    }
    // MAPF is off but its context is still ready, so the robots may hold tasks from the joint
    // plan; these are dropped. The mark raised here holds through the block steps and updateScene
    // and is lowered again before the task steps.
    if (context.ready && !m_robots.empty()) {
      for (auto& robot : m_robots) {
        robot.second.mapfUnfinished = true;
        robot.second.resetTask();
        QLM_LOG(debug, kMapfTag, robot.first, "Reset Task By Closing MAPF");
      }
    }
    // With both flags up, multipathPlan is not called while MAPF is off, and the pending one asks
    // for a fresh initialization once it is on again.
    m_mapf_init_pending = true;
    m_mapf_not_ready = true;
  }

  for (auto& robot : m_robots) robot.second.runBlock();
  const int64_t sceneFrom = steadyNowNs();
  updateScene();
  const int64_t sceneNs = steadyNowNs() - sceneFrom;
  addTimeCostProbe("runOrder.updateScene");

  if (!m_mapf_init_pending) {
    std::string failure;
    if (!runPlannerStep([&] { steps.multipathPlan(this); }, failure)) m_mapf_not_ready = true;
  }
  if (MAPF.get()) {
    // Success needs both flags down. A failed initialization, a changed option or a throwing
    // multipathPlan each lead to the other branch, where every robot is marked unfinished before
    // its task step runs.
    if (!m_mapf_init_pending && !m_mapf_not_ready) {
      clearError(kErrorMapfFailed);
    } else {
      for (auto& robot : m_robots) robot.second.mapfUnfinished = true;
      QLM_LOG(error, kMapfTag, "Failed");
      raiseError(kErrorMapfFailed, "MAPF failed to recast data of map.");
    }
    QLM_LOG(debug, kMapfTag, "END", m_mapf_init_pending, m_mapf_not_ready);
  } else {
    if (context.ready) {
      for (auto& robot : m_robots) robot.second.mapfUnfinished = false;
    }
    steps.clear();
  }

  // The results found ahead are meant for the task steps right below and are dropped straight
  // after them, so no later step or pass can pick up a search made for an older state.
  prefetchReplans();
  for (auto& robot : m_robots) robot.second.runTask();
  m_topology.dropPrefetchedReplans();
  addTimeCostProbe("runOrder.runRobotTask");
  // The collision checks (with the index they share) and the occupied
  // paths they leave are timed apart from the executor's other work.
  int64_t collisionNs = 0;
  int64_t occupiedNs = 0;
  {
    // Each robot's collision step sees the paths the robots before it took.
    const int64_t indexFrom = steadyNowNs();
    // The scope lives until the closing brace, so the index covers the whole executor loop.
    // Building it counts as collision time.
    const CollisionIndex::PassScope collisionIndex(m_collision_index, m_robots, m_topology);
    collisionNs += steadyNowNs() - indexFrom;
    for (auto& robot : m_robots) {
      robot.second.runExcutor();
      collisionNs += robot.second.taskExcutor.takeCollisionNs();
      const int64_t occupiedFrom = steadyNowNs();
      // Must stay inside the loop: done in a loop of its own afterwards, the next robot's
      // collision check would still see the path this robot had before its executor step.
      updateOccupyPath(robot.second);
      occupiedNs += steadyNowNs() - occupiedFrom;
    }
  }
  // One trace line per pass in microseconds, for load measurements (the
  // shipped log.cfg drops trace): updateScene, collision checks, occupied
  // paths after the executor steps.
  QLM_LOG(trace, "SceneTime", sceneNs / 1000, collisionNs / 1000, occupiedNs / 1000);
  // Has to follow the executor loop, since waits are recorded up to its end; the ring search below
  // relies on the same complete graph.
  reportCircularWaits(m_wait_for, m_robots);
  if (MAPF.get()) {
    const std::vector<CircularWait> rings = m_wait_for.findCycles();
    mapf::showHeldRobotsOnRings(this, rings);
    mapf::giveUpUnsentPathsOnRings(this, rings);
  }
  // The multi-agent planner plans the robots' ways together itself.
  if (!MAPF.get()) giveWayInCircularWaits(m_wait_for, m_yield_rule, m_robots);
}

// Hands the re-planning searches to a thread pool before the task steps need them. Returning early
// loses nothing but the head start.
void VyrDispatcher::prefetchReplans() {
  if (!m_replan_ahead) return;
  std::vector<qlm::algorithm::AstarTopology::ReplanRequest> requests;
  for (const auto& robot : m_robots) {
    qlm::algorithm::AstarTopology::ReplanRequest request;
    // A false result leaves the robot out; otherwise the call has filled in the start and target
    // of its search.
    if (!robot.second.replanSearchAhead(request.start, request.target)) continue;
    request.robot = robot.first;
    requests.push_back(std::move(request));
  }
  if (requests.size() < kReplanAheadMinimum) return;
  if (!m_replan_pool) {
    // The standard allows 0 here when the number is unknown, and the test below catches that
    // before the subtraction could wrap around. One hardware thread is left for the caller: 4 give
    // 3 workers, 16 give 8 because of the cap. The pool is made once and kept for later passes.
    const size_t hardware = std::thread::hardware_concurrency();
    if (hardware < 2) return;
    m_replan_pool = std::make_unique<qlm::utils::ThreadPool>(std::min(hardware - 1, kReplanWorkers));
  }
  m_topology.prefetchReplans(requests, *m_replan_pool, kReplanAheadMinimum);
}

// Walks the tasks from the last back to the move the robot is on, then reverses the result into
// driving order. With the robot at 0.4 of 1 to 2 and a task 2 to 3 after it, the walk collects 2
// to 3 at 0-1, then 1 to 2 at 0.4-1, and returns them the other way round.
std::vector<OccupiedSegment> VyrDispatcher::getOccupiedSegments(const Robot& robot,
                                                                const std::vector<RobotMoveTask>& tasks) {
  const auto& package = robot.status.moves_status().task_status_package();
  int32_t source = -1;
  int32_t target = -1;
  robot.getIdByLm(package.source_name(), source);
  robot.getIdByLm(package.target_name(), target);
  const double progress = package.percentage();

  std::vector<OccupiedSegment> segments;
  bool metCurrentMove = false;
  for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
    if (task->id == SELF_POSITION) continue;
    if (task->source_point_id == source && task->target_point_id == target) {
      // The part already driven is left out by starting at the progress. The maximum keeps the end
      // from falling before the start: a task up to 0.5 with progress 0.7 gives 0.7-0.7.
      addSegment(segments, source, target, progress, std::max(task->percentage, progress));
      metCurrentMove = true;
      break;
    }
    addSegment(segments, task->source_point_id, task->target_point_id, task->start_percentage, task->percentage);
  }
  // No task matches the reported move, so the places where the robot stands are added as segments
  // of no length. Added last, they come first after the reversal.
  if (!metCurrentMove) {
    for (const auto& position : robot.topoPositions) {
      if (position.sourceId < 0 || position.targetId < 0) continue;
      addSegment(segments, position.sourceId, position.targetId, position.percentage, position.percentage);
    }
  }
  std::reverse(segments.begin(), segments.end());
  return segments;
}

void VyrDispatcher::getRobotsByTag(const std::string& tag, std::map<std::string, bool>& out) {
  // A number above zero means true: "R1:1" gives true, "R1:0" false, and both robots appear in the
  // map, so callers must look at the value too.
  parseRobotTag(tag, out, [](const std::string& number) { return qlm::algorithm::stringToInt(number) > 0; });
}

void VyrDispatcher::getRobotsByTag(const std::string& tag, std::map<std::string, double>& out) {
  parseRobotTag(tag, out, [](const std::string& number) { return qlm::algorithm::stringToDouble(number); });
}

void VyrDispatcher::splitPointName(const std::string& name, int32_t& id, std::string& className) const {
  // The length alone decides: "AP12" gives class "AP" and id 12, while "12" is taken as a bare
  // number of class "LM".
  if (name.size() >= 3) {
    className = name.substr(0, 2);
    id = qlm::algorithm::stringToInt(name.substr(2));
  } else {
    className = "LM";
    id = qlm::algorithm::stringToInt(name);
  }
}

bool VyrDispatcher::checkBlockIdList(const std::string& list,
                                     const std::vector<qlm::utils::db::BlockDO>& blocks) const {
  // The order counts as well as the members: blocks B1 and B2 match "B1,B2" but not "B2,B1". No
  // blocks at all match an empty list.
  std::string joined;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) joined += ",";
    joined += blocks[i].id;
  }
  return joined == list;
}
