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

 private:
  // The steps of run().
  void resetRobotTasks();
  bool currentIndexValid(const RobotOrder& order) const;
  // The order's current block; null (state and block STOPPED) when the
  // order lacks it.
  Block* findCurrentBlock(RobotOrder& order);
  // Moves past the blocks that have ended, as far as their waits allow, and
  // marks the block under way from its task dispatcher's state; false when
  // a block is missing.
  bool passEndedBlocks(RobotOrder& order);
  // Starts a CREATED block (bin task, bin lock, self-position check); false
  // when its location is unknown and the order was terminated.
  bool startBlock(RobotOrder& order, Block& block);
  // Builds and advances the block's post action once its move tasks are done.
  void runPostAction(RobotOrder& order, const Block& block);
};
