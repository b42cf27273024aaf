// Command processing, robot control and order termination. Placeholders
// until those steps are built (they change nothing and give false); the
// requests they send go through sendRobotRequest (robot_requests.cpp).
#include "vyr_dispatcher.h"

void VyrDispatcher::setOrder(std::string) {}
void VyrDispatcher::updateRobotOrder() {}

void VyrDispatcher::setLock(const std::string&) {}
void VyrDispatcher::setUnLock(const std::string&) {}
void VyrDispatcher::reLocConfirm(const std::string&) {}
void VyrDispatcher::gotoSitePause(const std::string&) {}
void VyrDispatcher::gotoSiteResume(const std::string&) {}
void VyrDispatcher::gotoSiteCancel(const std::string&) {}
void VyrDispatcher::clearRobotAllError(const std::string&) {}
void VyrDispatcher::setDispatchable(const std::string&) {}
void VyrDispatcher::setUndispatchable(const std::string&, bool) {}
void VyrDispatcher::setIgnore(const std::string&, bool) {}
void VyrDispatcher::pauseRobotsInBlock(const std::string&) {}
void VyrDispatcher::resumeRobotsInBlock(const std::string&) {}

bool VyrDispatcher::canTerminateOrder(const std::string&, bool) { return false; }
void VyrDispatcher::tryTerminateOrder(const std::string&, bool) {}
void VyrDispatcher::terminateCurrentOrder(const std::string&, bool) {}
void VyrDispatcher::terminateCurrentAndNextOrder(const std::string&, bool) {}
void VyrDispatcher::terminateManually(const std::string&, const std::string&) {}
void VyrDispatcher::autoFinishBlock(const std::string&) {}
void VyrDispatcher::redoFailedOrder(const std::string&) {}
