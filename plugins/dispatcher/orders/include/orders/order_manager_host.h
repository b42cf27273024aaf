// What the order manager needs of the dispatcher that owns it: the bin
// operations, the schedule's termination of an order, and the site model
// for the charge order's support block. The dispatcher implements it; tests
// give a small fake.
#pragma once

#include <cstdint>
#include <string>

#include "planning/topo_graph.h"
#include "planning/topo_types.h"

class OrderManagerHost {
 public:
  virtual ~OrderManagerHost() = default;

  // The current value of the dispatcher parameter ToBinTask.
  virtual std::string toBinTask() const = 0;
  // Whether the unload-side bin `binName` may be locked for an order now.
  virtual bool binUnloadCanbeLocked(const std::string& binName) = 0;
  // The service "CallBin" of the plug-in "VyrProxy" for one bin.
  virtual void requestCallBin(const std::string& binName, int32_t status, int32_t holder) = 0;
  // Releases the bins an order holds.
  virtual void binTermination(const std::string& orderId) = 0;
  // Takes an order out of the schedule (VyrSchedule::terminateOrder).
  virtual void terminateOrder(const std::string& orderId) = 0;

  // The group of a robot the dispatcher holds; false for an unknown robot.
  virtual bool robotGroup(const std::string& robotName, std::string& group) const = 0;
  // The road network of a robot group; null when the group has none.
  virtual const qlm::algorithm::TopoGraph* groupTopology(const std::string& group) const = 0;
  // The landmark of a point on the robot's current map (Robot::getLandmark);
  // an empty record (id -1) when the robot, its group or the point is
  // unknown.
  virtual qlm::algorithm::Landmark robotLandmark(const std::string& robotName, int32_t pointId) const = 0;
};
