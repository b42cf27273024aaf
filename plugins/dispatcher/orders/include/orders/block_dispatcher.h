// BlockDispatcher: runs the blocks of a robot's current order one after the
// other (bin locking, bin-task expansion, post actions, the wait at a
// location) and leaves the outcome of each step in `state`, which the
// robot's block step reads. One per robot, a value member of it; compiled
// into the dispatcher (it reaches its robot and the dispatcher). No lock
// (dispatcher lock).
//
// Post actions are made through `postActionFactory`, which tests replace.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "orders/block.h"
#include "orders/order_state.h"
#include "orders/robot_order.h"

class Robot;

namespace actions {
class PostAction;
}

class BlockDispatcher {
 public:
  // Makes the post action of a block; throws actions::InvalidJSON or
  // actions::ConfigNotFound when it cannot be built. The default builds
  // actions::PostAction.
  using PostActionFactory = std::function<std::shared_ptr<actions::PostAction>(
      const std::string& configId, const RobotOrder& order, const Block& block)>;
  static PostActionFactory postActionFactory;

  void setRobot(Robot* owner);
  bool isSelfPosition() const;
  // state NONE, post action released, selfPosition false.
  void reset();
  // sameLocationCheck := state is not WAITING, FINISHED, NONE or MANUAL_FINISHED.
  void updateSameLocationCheck();
  // One block step on `order`'s current block.
  void run(RobotOrder& order);
  void binTryLock(const Block& block);
  void binTryUnlock(const Block& block);

  Robot* robot = nullptr;  // the owning robot, set by Robot::bindComponents
  ORDERSTATE state = ORDERSTATE::NONE;
  std::shared_ptr<actions::PostAction> postAction;
  bool sameLocationCheck = true;
  bool selfPosition = false;
};
