// The start data of one simulated robot, as the plug-in reads it from the
// scene: its name, start station, map, outline, number of containers and
// robot group. A robot's RobotUpdater is built from it.
#pragma once

#include <cstdint>
#include <string>

#include "robot/robot_state.pb.h"

struct SimRobotInitializer {
  SimRobotInitializer() {
    // A rectangle 0.7 m long and 0.4 m wide until the robot model says more.
    shape.set_shape(1);
    shape.set_head(0.3);
    shape.set_tail(0.4);
    shape.set_width(0.4);
    shape.set_radius(0.0);
  }

  std::string name;
  std::string initialPosition;  // station instance name; empty: none
  std::string mapName;          // as the scene names it, with or without ".smap"
  qlm::protocol::Message_RobotShape shape;
  int64_t numberOfContainers = 0;
  std::string groupName;
};
