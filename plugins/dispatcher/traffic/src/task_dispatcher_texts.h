// The task dispatcher's codes, texts and log helpers, shared by its source
// files (planning, task generation, re-planning, avoidance).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher_errors.h"

namespace task_dispatcher {

// Robot errors (raised or cleared by the pass's post-processing).
constexpr int32_t kRobotErrorLocation = 60005;
// Order errors (the current order's own list).
constexpr uint32_t kOrderErrorLocation = 60005;
constexpr uint32_t kOrderErrorNoPath = 60009;
constexpr uint32_t kOrderErrorMapfPath = 60010;
constexpr uint32_t kOrderErrorCannotReplan = 60011;
// Codes the robot reports in its own error list.
const char* const kReportedBlocked = "52200";
const char* const kReportedForceRetry = "52961";

const char* const kPlanFailSuffix = " path plan fail!!";
const char* const kNotInMapForPlan = " is not bin or label or lm in the map.";
const char* const kNotInMapForReplan = " is not label or lm in the map.";
const char* const kCannotFindPath = "Cannot find path to ";
const char* const kMapfPathInvalid = "multi-agent path is invalid";
const char* const kCannotReplan = "task failed. cannot replan!";
const char* const kWaitOperation = "Wait";
const char* const kChargeOperation = "Charge";

// Nearer than this (metres) a robot stands at a point.
constexpr double kAtPointDistance = 0.1;
// Farther than this from the block's point, a move that ran out of steps
// has not reached it.
constexpr double kShortOfTargetDistance = 1.0;

// Every id followed by "|": "5|6|7|".
inline std::string idsText(const std::vector<int32_t>& ids) {
  std::string text;
  for (const int32_t id : ids) text += std::to_string(id) + "|";
  return text;
}

// The ids joined by "-": "5-6-7".
inline std::string joinedIds(const std::vector<int32_t>& ids) {
  std::string text;
  for (size_t i = 0; i < ids.size(); ++i) text += (i ? "-" : "") + std::to_string(ids[i]);
  return text;
}

}  // namespace task_dispatcher
