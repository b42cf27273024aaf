// What a robot-checking route accepts in `vehicles`: shared by the order
// command routes and the robot command routes, which differ only in the
// rule they pass to VyrOrderAdapter::checkVehicles.
#pragma once

#include "vyr_order_adapter.h"

struct VyrOrderAdapter::VehicleRule {
  bool required;        // a missing `vehicles` is refused (else nothing is checked)
  bool containerItems;  // {"name": robot, "containerName": container} is accepted too
  bool timed;           // the route writes a timing line
  bool checkElements = true;  // false: the elements are passed on unseen
  bool lockCheck = true;      // every robot must be held by the dispatcher
  // Ends the error line of an element of the wrong kind ("<route> vehicles <this>").
  const char* elementLog = "element invalid";
};
