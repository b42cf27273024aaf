// The order intake and query services. Placeholders until they are built (they change nothing and answer with
// an empty text).
#include "vyr_dispatcher.h"

void VyrDispatcher::setOrderList(std::string) {}
std::string VyrDispatcher::selectOrder(std::string) { return std::string(); }
std::string VyrDispatcher::selectOrderFromDB(int32_t, int32_t, std::string, std::string) { return std::string(); }
std::string VyrDispatcher::selectOrderByExternalId(std::string) { return std::string(); }
std::string VyrDispatcher::joinErrorTexts(const ObjectWithMessage&) const { return std::string(); }
