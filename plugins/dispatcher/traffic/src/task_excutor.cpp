// TaskExcutor: placeholders until the executor is built (they change
// nothing and give the "none" results).
#include "traffic/task_excutor.h"

void TaskExcutor::reset() {}
void TaskExcutor::run(const std::vector<RobotMoveTask>&, const std::string&) {}
void TaskExcutor::runDetailTask() {}
void TaskExcutor::updateStatus() {}
void TaskExcutor::runCollision() {}
void TaskExcutor::updateRobotDetailTask(const std::vector<RobotMoveTask>&) {}
bool TaskExcutor::inRunningExternalTask() { return false; }
void TaskExcutor::keepSentTasks() {}
bool TaskExcutor::hasTasks() const { return !m_excutor_list.empty(); }
