// The dispatcher's error codes in the process-wide error table, each code
// once. The robot errors are marked per robot during a pass (raised with a
// text or cleared) and kept in the table by the pass's output; the others
// the dispatcher raises and clears itself.
#pragma once

#include <cstdint>

// The scene: a robot without a charge point or park point, a lift without
// its state machine, a door on no path.
constexpr uint16_t kErrorNoChargePoint = 52101;
constexpr uint16_t kErrorNoParkPoint = 52103;
constexpr uint16_t kErrorLiftWithoutSm = 52111;
constexpr uint16_t kErrorDoorWithoutPath = 52112;
// Robot errors: a block cannot be planned (also marked cleared when the
// robot's current order is terminated); the robot is blocked, its window
// cut to nothing by a conflict (also marked cleared when the robot is made
// undispatchable).
constexpr uint16_t kRobotErrorPathPlan = 52105;
constexpr uint16_t kRobotErrorBlocked = 52106;
// Robots not ignored still disconnected after the start.
constexpr uint16_t kDisconnectedAfterStart = 52113;
// A planner option set while MAPF is off: MovablePark, FinalPoint,
// PhysicalCollision.
constexpr uint16_t kErrorMovableParkWithoutMapf = 52115;
constexpr uint16_t kErrorFinalPointWithoutMapf = 52116;
constexpr uint16_t kErrorPhysicalCollisionWithoutMapf = 52117;
// The multi-agent planner's own errors (its pass, its runs).
constexpr uint16_t kErrorMapfFailed = 52118;
constexpr uint16_t kErrorFailedRobots = 52119;
constexpr uint16_t kErrorBlockedRobots = 52120;
// More robots in a block group than it admits.
constexpr uint16_t kErrorCrowdedBlockGroup = 52201;
