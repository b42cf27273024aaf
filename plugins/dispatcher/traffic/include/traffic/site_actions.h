// What the site's robots, doors and lifts ask of the plug-in that runs them:
// the few calls that leave the site (another plug-in's service, an
// immediate request to a robot) and the scheduler's view of a robot. The
// dispatcher implements them with its service calls; the traffic code
// reaches them through DispatchSite::actions.
#pragma once

#include <cstdint>
#include <string>

class SiteActions {
 public:
  virtual ~SiteActions() = default;

  // The service "CallDoor" of the plug-in `plugin` serving `door`, with
  // 1 (open) or 0 (close).
  virtual void callDoor(const std::string& plugin, const std::string& door, int32_t command) = 0;
  // The service "CallLift" of the plug-in `plugin` serving `lift`, with an
  // area name or "CLOSEDOOR".
  virtual void callLift(const std::string& plugin, const std::string& lift, const std::string& area) = 0;
  // Asks the robot to clear its task list (an immediate request).
  virtual void clearQLMTaskList(const std::string& name) = 0;
  // The service "CallBin" of the plug-in "VyrProxy" for one bin.
  virtual void requestCallBin(const std::string& binName, int32_t status, int32_t holder) = 0;
  // Whether the scheduler has orders lined up for the robot (its schedule's
  // future list); false for a robot the scheduler has not taken in.
  virtual bool schedulerHoldsOrders(const std::string& robot) const = 0;
};
