// BlockDispatcher: walks the blocks of the robot's current order once per
// pass (see the header).
#include "traffic/block_dispatcher.h"

#include "orders/post_action.h"
#include "traffic/dispatch_site.h"
#include "traffic/robot.h"
#include "utils/logger/logger.h"

namespace {

// These locations stand for no named point, so startBlock lets them through even when location2Id
// gives a negative id.
bool isPseudoLocation(const std::string& location) {
  return location == kMapfMovableTarget || location == SELF_POSITION;
}

// An empty object or array counts as no post action. A JSON string has content even when it is "",
// so it goes on to postActionConfigId, which throws.
bool hasContent(const nlohmann::json& value) { return !value.is_null() && !value.empty(); }

// The post action's "configId"; a value that is not a text, or a post action
// that is not an object, cannot name a configuration.
std::string postActionConfigId(const nlohmann::json& postAction) {
  // Both throws end up in runPostAction, which turns them into a FAILED state with error 60006. A
  // missing configId does not throw but gives an empty name to the factory.
  if (!postAction.is_object()) throw actions::InvalidJSON("postAction is not an object");
  auto found = postAction.find("configId");
  if (found == postAction.end()) return std::string();
  if (!found->is_string()) throw actions::InvalidJSON("configId is not a string");
  return found->get<std::string>();
}

}  // namespace

// Static, so a replacement serves all dispatchers. runPostAction catches InvalidJSON and
// ConfigNotFound from it; a null result leaves the block RUNNING and the factory is asked again in
// the next pass.
BlockDispatcher::PostActionFactory BlockDispatcher::postActionFactory =
    [](const std::string& configId, const RobotOrder& order, const Block& block) {
      return std::make_shared<actions::PostAction>(configId, &order, &block);
    };

// Keeps a plain pointer without owning the robot. It must be set before run(), which dereferences
// it unchecked.
void BlockDispatcher::setRobot(Robot* owner) { robot = owner; }

bool BlockDispatcher::isSelfPosition() const { return selfPosition; }

// Leaves sameLocationCheck as it is; with the state back at NONE, the next
// updateSameLocationCheck() turns it off.
void BlockDispatcher::reset() {
  state = ORDERSTATE::NONE;
  postAction.reset();
  selfPosition = false;
}

// Judged from the state at the moment of the call. run() does not refresh the flag, so startBlock
// works with the value of the last call.
void BlockDispatcher::updateSameLocationCheck() {
  sameLocationCheck = !(state == ORDERSTATE::WAITING || state == ORDERSTATE::FINISHED || state == ORDERSTATE::NONE ||
                        state == ORDERSTATE::MANUAL_FINISHED);
}

void BlockDispatcher::resetRobotTasks() {
  robot->taskDispatcher.reset();
  robot->taskExcutor.reset();
}

// With three blocks, indexes 0 to 2 are valid; index 3 means that all are passed, which run()
// takes as the end of the order.
bool BlockDispatcher::currentIndexValid(const RobotOrder& order) const {
  return order.currentBlockIndex >= 0 && static_cast<size_t>(order.currentBlockIndex) < order.blockIdList.size();
}

// Needs a valid index, since the list is read unchecked. The returned pointer leads into
// order.blocks, so state changes made through it land in the order itself.
Block* BlockDispatcher::findCurrentBlock(RobotOrder& order) {
  const std::string& id = order.blockIdList[static_cast<size_t>(order.currentBlockIndex)];
  auto found = order.blocks.find(id);
  if (found == order.blocks.end()) {
    QLM_LOG(error, robot->name, "no block id: " + id);
    state = ORDERSTATE::STOPPED;
    order.syncBlockState(ORDERSTATE::STOPPED);
    return nullptr;
  }
  return &found->second;
}

// Several blocks can be passed in one call: with blocks 0 and 1 FINISHED and block 2 new, the
// index goes from 0 to 2 and block 2 becomes CREATED. Returns false only when a block id is
// unknown; an index past the end still returns true, and run() handles it.
bool BlockDispatcher::passEndedBlocks(RobotOrder& order) {
  Robot& r = *robot;
  while (currentIndexValid(order)) {
    Block* block = findCurrentBlock(order);
    if (!block) return false;
    const int64_t index = order.currentBlockIndex;
    auto advance = [&](ORDERSTATE s) {
      // The state is synced before the index moves on, while the index still names the block that
      // ended.
      order.syncBlockState(s);
      resetRobotTasks();
      order.currentBlockIndex += 1;
      binTryUnlock(*block);
    };
    const ORDERSTATE s = block->state;
    if (s == ORDERSTATE::FINISHED || s == ORDERSTATE::MANUAL_FINISHED || s == ORDERSTATE::STOPPED ||
        s == ORDERSTATE::ERROR) {
      // A finished block is passed whatever waitNextBlock answers. A STOPPED or ERROR block is
      // passed only when it answers true, and until then the order is set to WAITING. An
      // unfinished mapf holds back both.
      const bool ended = s == ORDERSTATE::FINISHED || s == ORDERSTATE::MANUAL_FINISHED;
      if (ended) resetRobotTasks();
      if (!r.mapfUnfinished) {
        const bool over = r.waitNextBlock(block->blockId, block->location);
        if (!over && !ended) {
          order.syncBlockState(ORDERSTATE::WAITING);
        } else {
          advance(s);
        }
      }
    } else if (r.taskDispatcher.m_block.blockId != block->blockId) {
      // The task dispatcher still works on another block, or on none. CREATED makes run() call
      // startBlock, again in each pass until the task dispatcher has taken this block up.
      block->state = ORDERSTATE::CREATED;
    } else {
      const ORDERSTATE t = r.taskDispatcher.m_order_state;
      if (t == ORDERSTATE::FINISHED) {
        // While a post action exists, the end of the move tasks does not end the block:
        // runPostAction decides that, and its FINISHED is picked up by the first branch in the
        // next pass.
        if (!r.mapfUnfinished && !postAction) {
          if (r.waitNextBlock(block->blockId, block->location)) {
            advance(ORDERSTATE::FINISHED);
          } else {
            order.syncBlockState(ORDERSTATE::WAITING);
          }
        }
      } else if (t == ORDERSTATE::FAILED) {
        // FINISHED and FAILED are tested before the pause, so a paused robot does not hide a
        // result already reached.
        block->state = ORDERSTATE::FAILED;
      } else if (t == ORDERSTATE::SUSPENDED || r.paused) {
        block->state = ORDERSTATE::SUSPENDED;
      } else {
        block->state = ORDERSTATE::RUNNING;
      }
    }
    // An unchanged index means that this block was not passed; going round again would only repeat
    // the same checks.
    if (order.currentBlockIndex == index) break;
  }
  return true;
}

// Returns false only for a location that is not in the scene. run() then leaves at once, so the
// STOPPED set here is not overwritten by the block's own state.
bool BlockDispatcher::startBlock(RobotOrder& order, Block& block) {
  Robot& r = *robot;
  const Block last = r.getLastSendBlock();
  const int32_t lastPointId = r.location2Id(last.location);
  const int32_t pointId = r.location2Id(block.location);
  const bool pseudo = isPseudoLocation(block.location);
  if (pointId < 0 && !pseudo) {
    state = ORDERSTATE::STOPPED;
    const std::string id = order.id;
    r.dispatcher->m_order_manager.terminate(id, true);
    order.setError(60001, block.location + " is not in the scene");
    QLM_LOG(debug, r.name, "terminate order by undefined location", block.location);
    return false;
  }
  selfPosition = false;
  if (!pseudo) {
    QLM_LOG(debug, "orgOp", block.operationArgs.dump(), block.scriptArgs.dump(), block.operation, block.scriptName,
            block.recognize);
    r.updateBinTask(block);
    QLM_LOG(debug, "modifyOp", block.operationArgs.dump(), block.scriptArgs.dump(), block.operation,
            block.scriptName, block.recognize);
    // binTryLock compares the block's binTask, so it comes after updateBinTask. A pseudo location
    // skips all of this and stays CREATED for now.
    block.state = ORDERSTATE::RUNNING;
    binTryLock(block);
  }
  QLM_LOG(debug, r.name, "sameLocation", sameLocationCheck, last.location, lastPointId, last.binTask, block.location,
          pointId, block.binTask, isUnloadTask(last.binTask), isLoadTask(block.binTask), last.operation,
          block.operation, isUnloadTask(last.operation), isLoadTask(block.operation));
  // The robot counts as already in place when the last block finished at the same location, or
  // under another name with the same point id. Only the same name, with an unload followed by a
  // load, also switches recognize off.
  if (sameLocationCheck && last.state == ORDERSTATE::FINISHED) {
    if (block.location == last.location) {
      selfPosition = true;
      if ((isUnloadTask(last.binTask) && isLoadTask(block.binTask)) ||
          (isUnloadTask(last.operation) && isLoadTask(block.operation))) {
        block.recognize = 0;
      }
    } else if (lastPointId == pointId) {
      selfPosition = true;
    }
  }
  return true;
}

// Advances the post action by one step per pass: it is created once, kept between passes, and run
// again until isDone().
void BlockDispatcher::runPostAction(RobotOrder& order, const Block& block) {
  Robot& r = *robot;
  const auto& moves = r.taskExcutor.m_excutor_list;
  // -1 stands for an empty move list or a last move without a start point; either way no post
  // action runs.
  const int32_t lastStart = moves.empty() ? -1 : moves.back().source_point_id;
  if (state != ORDERSTATE::RUNNING || r.taskExcutor.m_state != TaskExcutor::FINISHED || lastStart == -1 ||
      !hasContent(block.postAction)) {
    return;
  }
  bool built = true;
  if (!postAction) {
    try {
      postAction = postActionFactory(postActionConfigId(block.postAction), order, block);
      QLM_LOG(info, r.name, "POSTACTION", "created");
    } catch (const actions::InvalidJSON& e) {
      state = ORDERSTATE::FAILED;
      order.setError(60006, e.what());
      built = false;
    } catch (const actions::ConfigNotFound& e) {
      state = ORDERSTATE::FAILED;
      order.setError(60006, e.what());
      built = false;
    }
  }
  if (!built || !postAction) return;
  if (postAction->isDone()) {
    // An unsuccessful action fails the block only if failBlock() says so; otherwise the block
    // still ends as FINISHED.
    if (postAction->failBlock() && !postAction->isSuccessful()) {
      state = ORDERSTATE::FAILED;
      order.setError(60007, "");
      QLM_LOG(error, r.name, "POSTACTION", "failed");
    } else {
      QLM_LOG(info, r.name, "POSTACTION", "done");
      state = ORDERSTATE::FINISHED;
    }
  } else {
    QLM_LOG(info, r.name, "POSTACTION", "run");
    postAction->run();
  }
}

void BlockDispatcher::run(RobotOrder& order) {
  Robot& r = *robot;
  state = ORDERSTATE::RUNNING;
  // Taken before passEndedBlocks, which may reset both tasks; the log line at the end shows the
  // values before and after.
  const ORDERSTATE taskStateBefore = r.taskDispatcher.m_order_state;
  const int32_t excutorStateBefore = r.taskExcutor.m_state;

  // Step 1: pass the blocks that have ended.
  if (!passEndedBlocks(order)) return;
  if (!currentIndexValid(order)) {
    QLM_LOG(debug, r.name, "Block FINISHED", order.currentBlockIndex, order.blockIdList.size(),
            orderStateToString(state));
    state = ORDERSTATE::FINISHED;
    order.syncBlockState(ORDERSTATE::FINISHED);
    return;
  }

  // Step 2: the block under way; step 3: start it when it is new.
  Block* block = findCurrentBlock(order);
  if (!block) return;
  if (block->state == ORDERSTATE::CREATED && !startBlock(order, *block)) return;
  // From here the block's own state replaces the provisional RUNNING, so a suspended or failed
  // block gets no post action step.
  state = block->state;

  // Step 4: the post action once the block's move tasks are done.
  runPostAction(order, *block);

  // Step 5.
  QLM_LOG(debug, r.name, "Block", order.currentBlockIndex, order.blockIdList.size(), orderStateToString(state),
          orderStateToString(r.taskDispatcher.m_order_state), r.taskExcutor.m_state,
          orderStateToString(taskStateBefore), excutorStateBefore, r.taskDispatcher.m_block.blockId, block->blockId,
          r.mapfUnfinished);
  // Comes after runPostAction so that the order receives its result in the same pass.
  order.syncBlockState(state);
}

// The second argument of the request tells the two bin tasks apart, and binTryUnlock sends it
// reversed: FromBinTask asks with 1, 1 here and 0, 0 there. The third is 1 for locking and 0 for
// unlocking.
void BlockDispatcher::binTryLock(const Block& block) {
  int32_t pointId = -1;
  if (block.state == ORDERSTATE::CREATED || block.state == ORDERSTATE::RUNNING) {
    pointId = robot->location2Id(block.location);
    if (pointId >= 0) {
      const DispatchSite& site = *robot->dispatcher;
      if (block.binTask == site.FromBinTask.get()) site.actions->requestCallBin(block.location, 1, 1);
      if (block.binTask == site.ToBinTask.get()) site.actions->requestCallBin(block.location, 0, 1);
    }
  }
  QLM_LOG(debug, robot->name, "binTryLock", pointId, orderStateToString(block.state), block.location, block.binTask);
}

// Called from advance after the state is synced, because only a FINISHED or MANUAL_FINISHED block
// at a known point sends a request.
void BlockDispatcher::binTryUnlock(const Block& block) {
  int32_t pointId = -1;
  if (block.state == ORDERSTATE::FINISHED || block.state == ORDERSTATE::MANUAL_FINISHED) {
    pointId = robot->location2Id(block.location);
    if (pointId >= 0) {
      const DispatchSite& site = *robot->dispatcher;
      if (block.binTask == site.FromBinTask.get()) site.actions->requestCallBin(block.location, 0, 0);
      if (block.binTask == site.ToBinTask.get()) site.actions->requestCallBin(block.location, 1, 0);
    }
  }
  QLM_LOG(debug, robot->name, "binTryUnlock", pointId, orderStateToString(block.state), block.location,
          block.binTask);
}
