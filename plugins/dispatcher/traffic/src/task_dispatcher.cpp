// TaskDispatcher: placeholders until the task dispatcher is built (they
// change nothing and give the "none" results).
#include "traffic/task_dispatcher.h"

void TaskDispatcher::run(const Block&) {}
void TaskDispatcher::mapf(const Block&) {}
void TaskDispatcher::updateOrderState() {}
void TaskDispatcher::reset() {}
bool TaskDispatcher::planPath(std::string&, Block) { return false; }
double TaskDispatcher::planMinPath(std::vector<int32_t>&, int32_t) { return -1.0; }
double TaskDispatcher::getEuclideanDistEstimation(int32_t) { return -1.0; }
void TaskDispatcher::getPath(std::vector<int32_t>&, std::vector<int32_t>&) {}
void TaskDispatcher::setPath(const std::vector<int32_t>&) {}
void TaskDispatcher::updatePassedPath() {}
void TaskDispatcher::LogDebugAllPath() {}
bool TaskDispatcher::initTask(const std::vector<int32_t>&) { return false; }
void TaskDispatcher::initSelfPositionTask(const std::string&) {}
bool TaskDispatcher::planPathBasedonTaskList() { return false; }
bool TaskDispatcher::rePlanBlock() { return false; }
void TaskDispatcher::planRecFailTask(const RobotMoveTask&) {}
void TaskDispatcher::planMidRecFailTask(const RobotMoveTask&) {}
bool TaskDispatcher::generateAvoidTask() { return false; }
