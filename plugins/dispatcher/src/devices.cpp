// Containers, bins, doors and lifts as the dispatcher's services and the
// order manager reach them. Placeholders until they are built (they change
// nothing; a bin is never lockable meanwhile).
#include "vyr_dispatcher.h"

void VyrDispatcher::setContainer(std::string, std::string, std::string, std::string) {}
void VyrDispatcher::clearContainer(std::string, std::string) {}
void VyrDispatcher::clearAllContainers(std::string) {}
void VyrDispatcher::clearContainerByGoodsId(std::string, std::string) {}

bool VyrDispatcher::binUnloadCanbeLocked(const std::string&) { return false; }
void VyrDispatcher::requestCallBin(const std::string&, int32_t, int32_t) {}
void VyrDispatcher::binTermination(const std::string&) {}

void VyrDispatcher::controlLift(std::string, std::string) {}
void VyrDispatcher::forbiddenLift(std::string) {}
void VyrDispatcher::recoveryLift(std::string) {}
void VyrDispatcher::openDoor(std::string) {}
void VyrDispatcher::closeDoor(std::string) {}
void VyrDispatcher::forbiddenDoor(std::string) {}
void VyrDispatcher::recoveryDoor(std::string) {}
