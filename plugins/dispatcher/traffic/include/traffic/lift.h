// A lift of the site as the dispatcher keeps it: its map-switch points, its
// last status and what each robot needs from it in this pass. Created per
// scene lift (by value, in a table by name), kept across scene reloads while
// the name stays. No lock (dispatcher lock).
//
// Each pass: the status step sets every robot to "ignore"
// (resetRobotActions), each robot's executor cuts its window at the lift
// until the lift stands ready in the right area and records what it needs
// (modifyTask), then run sends the lift where the robot that leaves it must
// get out, or else where the last robot (in name order) waits to enter, or
// has its door closed first. Calls are made only in passes in which
// canCall allows them (at most one every 2 s).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "traffic/robot_move_task.h"
#include "traffic/wait_for_graph.h"
#include "vyr/device_status.pb.h"

class Robot;
class DispatchSite;

// What one robot needs from a lift.
struct LiftRobotAction {
  static constexpr int32_t ENTER = 0;   // waits in the target area to drive in
  static constexpr int32_t LEAVE = 1;   // is in the lift and must get out in the target area
  static constexpr int32_t IGNORE = 2;  // needs nothing

  int32_t action = IGNORE;
  std::string area;
};

// "enter", "leave", "ignore", or "UNKNOW" for any other value.
std::string liftActionText(int32_t action);

class Lift {
 public:
  // Empty name and sets, default status, flags false, command period 0.0,
  // lastCall = now.
  Lift();

  // Every robot of the dispatcher gets {IGNORE, ""}.
  void resetRobotActions();
  // Cuts the window at the lift and records what the robot needs; a robot
  // left with nothing to drive waits for the lift (recorded in the site's
  // wait-for graph, see liftWait). A robot whose way reaches the lift
  // through block groups it does not hold yet, with no place to stop
  // between them and the lift, waits before those groups while the lift is
  // not ready, and calls the lift from there.
  void modifyTask(Robot& robot, std::vector<RobotMoveTask>& tasks, std::vector<RobotMoveTask>& window);
  // What a robot stopped at the lift waits for: another robot of the site
  // standing in the cabin (on one of its switch points), or else the lift
  // itself, an outside holder.
  WaitEdge liftWait(const Robot& robot) const;
  // Another robot of the site standing in the cabin (on one of its switch
  // points, on either floor's map); empty when there is none.
  std::string robotInCabin(const Robot& robot) const;
  void run();
  // The lift stands free in `area` with its door (if it has one) not closed.
  bool readyIn(const std::string& area) const;
  bool canCall();
  void callLift(const std::string& area);
  void closeDoor();
  // The plug-in that serves the lift: "VyrSimLift" when simulated, else
  // the one the dispatcher's LiftProvider names ("VyrProxy" by default).
  std::string pluginName() const;

  std::string name;
  DispatchSite* dispatcher = nullptr;
  qlm::protocol::vyr::Message_LiftStatus status;
  std::set<std::string> switchPoints;
  std::map<std::string, LiftRobotAction> actions;  // by robot name, in name order
  bool simulated = false;
  bool hasDoor = false;
  bool callAllowed = false;
  double commandPeriod = 0.0;  // seconds
  int64_t lastCall;            // steady-clock nanoseconds
};
