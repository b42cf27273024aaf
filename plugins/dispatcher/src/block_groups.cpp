// Block groups, occupied paths and shared points. Placeholders until they
// are built (they change nothing and give false or an empty text).
#include "vyr_dispatcher.h"

// The bool answers do not depend on the arguments: a caller of acquireBlockGroup reads the false
// as not granted, and an owner entered in m_block_group_owner elsewhere stays as it was.
bool VyrDispatcher::acquireBlockGroup(const std::string&, const std::string&) { return false; }
bool VyrDispatcher::releaseBlockGroup(const std::string&, const std::string&) { return false; }
bool VyrDispatcher::checkBlockGroupRequest(const std::string&, bool) { return false; }
void VyrDispatcher::publishBlockGroupStatusList() {}
// These text calls return an empty string for known and unknown groups alike, so the answer cannot
// tell the two apart.
std::string VyrDispatcher::getBlockGroup(std::string) { return std::string(); }
std::string VyrDispatcher::releaseBlockGroup(std::string) { return std::string(); }
std::string VyrDispatcher::blockGroupStatus(std::string) { return std::string(); }

void VyrDispatcher::updateSharedBlocksRegion() {}
// The Robot is passed by non-const reference, yet its occupied path stays as the caller left it.
void VyrDispatcher::updateLastOccupyPath(const qlm::algorithm::TopoGraph&, Robot&) {}
void VyrDispatcher::updateBlockRegion(const qlm::algorithm::TopoGraph&, Robot&, const std::vector<OccupiedSegment>&) {}
void VyrDispatcher::updateOccupyPath(Robot&) {}
void VyrDispatcher::updateSharePointStatus() {}
void VyrDispatcher::rebuildOccupiedPath(Robot&, const qlm::algorithm::TopoGraph&,
                                        const std::vector<OccupiedSegment>&) {}
