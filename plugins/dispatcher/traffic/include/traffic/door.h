// An automatic door of the site as the dispatcher keeps it: its paths, its
// last status and each robot's request to have it open. The dispatcher
// creates one per scene door (by value, in a table by name) and keeps it
// across scene reloads while the name stays; robots ask for it from their
// executor step and the door step calls the door's plug-in late in a pass.
// No lock (dispatcher lock).
//
// Each pass: the status step turns every open request into "none"
// (clearRequests), each robot's executor cuts its window before a door that
// is not open and asks for it once it is within OpenDoorDist (modifyTask;
// a robot left with nothing to drive waits for the door, recorded in the
// site's wait-for graph with the door as an outside holder), then run opens the door while anyone asks and closes it once nobody does.
// Calls to the door's plug-in are at least 2 s apart (canCall).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "traffic/robot_move_task.h"
#include "vyr/device_status.pb.h"

class DispatchSite;

class Door {
 public:
  // Request values per robot.
  static constexpr int32_t REQUEST_NONE = 0;
  static constexpr int32_t REQUEST_OPEN = 1;
  static constexpr int32_t REQUEST_NEVER = 2;  // never had the door on its way since the scene load

  // Empty name, default status, no paths, not simulated, lastCall = now.
  Door();

  // Every robot of the dispatcher gets REQUEST_NEVER.
  void resetRobots();
  // Every request but REQUEST_NEVER becomes REQUEST_NONE.
  void clearRequests();
  void modifyTask(std::string group, std::string robotName, std::vector<RobotMoveTask>& tasks,
                  std::vector<RobotMoveTask>& window);
  void run();
  // More than 2 s since the last call (then lastCall := now).
  bool canCall();
  // The plug-in that serves the door: "VyrSimDoor" when simulated, else
  // the one the dispatcher's DoorProvider names ("VyrProxy" by default).
  std::string pluginName() const;

  std::string name;
  DispatchSite* dispatcher = nullptr;
  qlm::protocol::vyr::Message_DoorStatus status;
  std::set<std::string> pathNames;
  std::map<std::string, int32_t> requests;  // robot name -> request
  bool simulated = false;
  int64_t lastCall;  // steady-clock nanoseconds
};
