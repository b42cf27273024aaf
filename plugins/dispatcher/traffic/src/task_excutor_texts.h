// The executor's codes, constants, texts and its one small helper, shared
// by its source files (status and window, detail steps, collision checks,
// block groups).
#pragma once

#include <cstdint>
#include <string>

#include "dispatcher_errors.h"
#include "traffic/robot_move_task.h"

namespace task_excutor {

// Fractions closer than this count as equal.
constexpr double kEpsilon = 0.000001;
// An edge's holdDir with this value (degrees) holds no heading.
constexpr double kNoHoldDir = 999.0;

// Reported states of a task the executor reacts to.
constexpr int32_t kReportRunning = 2;
constexpr int32_t kReportSuspended = 3;
constexpr int32_t kReportFinished = 4;
constexpr int32_t kReportFailed = 5;
constexpr int32_t kReportCanceled = 6;

const char* const kFailedText = "move_status Failed! ";
const char* const kCanceledText = "move_status Canceled! ";
const char* const kSuspendText = "move_status Suspend!. ";

const char* const kBlockedBy = " is blocked by ";
const char* const kInOccupyPath = " in occupy path.";
const char* const kInAvoidSpace = " in avoid space";
const char* const kByBlockGroupArea = " is blocked by block group's area ";
const char* const kInBlockGroupEdge = " in block group's edge ";
const char* const kInBlockGroupLm = " in block group's lm ";
const char* const kInBlockGroupChain = " in block group chain ";

// Adds one conflict's sentence to a robot's blocked text. Sentences are
// set apart by a space after one that ends with a full stop and by "; "
// after one that does not, so that the robot names never run together.
inline void appendSentence(std::string& text, const std::string& sentence) {
  if (!text.empty()) text += text.back() == '.' ? " " : "; ";
  text += sentence;
}

// Two steps lie on the same edge.
inline bool sameEdge(const RobotMoveTask& a, const RobotMoveTask& b) {
  return a.source_point_id == b.source_point_id && a.target_point_id == b.target_point_id;
}

}  // namespace task_excutor
