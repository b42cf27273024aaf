// Block groups: the owner table that robots and outside systems share, the
// explicit acquire and release of a group, the three services that outside
// systems call (getBlockGroup, releaseBlockGroup, blockGroupStatus) and the
// status list published every pass.
//
// The services take the dispatcher lock around the table; the two methods
// they apply and publishBlockGroupStatusList run with it held.
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/logger/logger.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr_dispatcher.h"

namespace {

using nlohmann::json;

const char* const kAcquireTag = "acquireBlockGroup";
const char* const kReleaseTag = "releaseBlockGroup";

// The reply to a request that is not understood, built once.
const std::string& invalidRequestReply() {
  static const std::string reply = json{{"result", "failed"}, {"msg", "invalid json"}}.dump();
  return reply;
}

// Replies are compact; bytes that are not UTF-8 (an outside identifier kept
// as an owner) are shown replaced rather than failing the reply.
std::string dumpReply(const json& reply) { return reply.dump(-1, ' ', false, json::error_handler_t::replace); }

// Calls `fn` with each group the request names, in array order; an empty
// array names every group of the scene, in name order.
template <typename Fn>
void forEachRequestedGroup(const json& doc, const std::map<std::string, std::vector<std::string>>& all, Fn fn) {
  const json& names = doc["blockGroup"];
  if (names.empty()) {
    for (const auto& group : all) fn(group.first);
  } else {
    for (const json& name : names) fn(name.get<std::string>());
  }
}

using GroupOperation = bool (VyrDispatcher::*)(const std::string& caller, const std::string& group);

// getBlockGroup and releaseBlockGroup: the operation applied for "id" to
// each group named, the groups it succeeded for listed.
std::string changeBlockGroups(VyrDispatcher& d, const std::string& request, GroupOperation operation) {
  if (!d.checkBlockGroupRequest(request, true)) return invalidRequestReply();
  const json doc = json::parse(request);
  const std::string caller = doc["id"].get<std::string>();
  json reply = json::array();
  std::lock_guard<std::mutex> lock(d.m_mutex);
  forEachRequestedGroup(doc, d.m_topology.blockGroups, [&](const std::string& group) {
    if ((d.*operation)(caller, group)) reply.push_back({{"blockGroup", group}, {"status", true}});
  });
  return dumpReply(reply);
}

}  // namespace

bool VyrDispatcher::acquireBlockGroup(const std::string& caller, const std::string& group) {
  QLM_LOG(debug, kAcquireTag, caller, group);
  if (!m_topology.blockGroups.count(group)) {
    QLM_LOG(debug, kAcquireTag, "Failed", "NoBlockGroup", group);
    return false;
  }
  const std::string owner = m_block_group_owner[group];
  if (!owner.empty() && owner != caller) {
    QLM_LOG(debug, kAcquireTag, "Failed", "OwnedByOther", owner, group);
    return false;
  }
  auto robot = m_robots.find(caller);
  std::vector<std::string>& calls = m_block_group_calls[caller];
  if (std::find(calls.begin(), calls.end(), group) == calls.end()) {
    QLM_LOG(debug, kAcquireTag, "Success", "NotExplicitlyOwned", caller, group);
    calls.push_back(group);
  }
  if (owner.empty()) {
    QLM_LOG(debug, kAcquireTag, "Success", "NotOwnedByAnyone", group);
    m_block_group_owner[group] = caller;
    if (robot != m_robots.end()) {
      QLM_LOG(debug, kAcquireTag, "Success", "CallerIsRobot", caller, group);
      robot->second.heldBlockGroups.push_back(group);
      m_topology.updateCurrentmapByBlock(caller, group, robot->second.getPathCostFactor());
    }
    return true;
  }
  QLM_LOG(debug, kAcquireTag, "TBD", "OwnedBy", owner, caller, group);
  return true;
}

bool VyrDispatcher::releaseBlockGroup(const std::string& caller, const std::string& group) {
  if (!m_topology.blockGroups.count(group)) {
    QLM_LOG_RAW(debug, "No block group");
    return false;
  }
  QLM_LOG(debug, kReleaseTag, caller, group);
  auto owner = m_block_group_owner.find(group);
  if (owner == m_block_group_owner.end()) {
    QLM_LOG(debug, kReleaseTag, "Failed", "NoBlockGroup", group);
    return false;
  }
  if (owner->second != caller) {
    QLM_LOG(debug, kReleaseTag, "Failed", "OwnedByOther", owner->second);
    return false;
  }
  std::vector<std::string>& calls = m_block_group_calls[caller];
  calls.erase(std::remove(calls.begin(), calls.end(), group), calls.end());
  owner->second.clear();
  auto robot = m_robots.find(caller);
  if (robot != m_robots.end()) {
    std::vector<std::string>& held = robot->second.heldBlockGroups;
    held.erase(std::remove(held.begin(), held.end(), group), held.end());
  }
  QLM_LOG(debug, kReleaseTag, "Finished", group);
  return true;
}

// Every element of "blockGroup" is checked here too, so that a service never
// stops half-way through a request with some groups already changed.
bool VyrDispatcher::checkBlockGroupRequest(const std::string& request, bool needId) {
  const json doc = json::parse(request, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto groups = doc.find("blockGroup");
  if (groups == doc.end() || !groups->is_array()) return false;
  for (const json& name : *groups) {
    if (!name.is_string()) return false;
  }
  if (needId) {
    auto id = doc.find("id");
    if (id == doc.end() || !id->is_string()) return false;
  }
  return true;
}

std::string VyrDispatcher::getBlockGroup(std::string request) {
  return changeBlockGroups(*this, request, &VyrDispatcher::acquireBlockGroup);
}

std::string VyrDispatcher::releaseBlockGroupRequest(std::string request) {
  return changeBlockGroups(*this, request, &VyrDispatcher::releaseBlockGroup);
}

std::string VyrDispatcher::blockGroupStatus(std::string request) {
  if (!checkBlockGroupRequest(request, false)) return invalidRequestReply();
  const json doc = json::parse(request);
  json reply = json::array();
  std::lock_guard<std::mutex> lock(m_mutex);
  auto add = [&](const std::string& group) {
    const std::string& owner = m_block_group_owner[group];
    reply.push_back({{"id", owner}, {"name", group}, {"status", !owner.empty()}});
  };
  forEachRequestedGroup(doc, m_topology.blockGroups, [&](const std::string& group) {
    if (m_topology.blockGroups.count(group)) add(group);
  });
  return dumpReply(reply);
}

void VyrDispatcher::publishBlockGroupStatusList() {
  qlm::protocol::vyr::Message_BlockGroupStatusList message;
  for (const auto& entry : m_block_group_owner) {
    auto* status = message.add_status_list();
    status->set_name(entry.first);
    status->set_status(!entry.second.empty());
    status->set_holder(entry.second);
  }
  const std::string text = message.ShortDebugString();
  if (text != m_block_group_status_text) {
    m_block_group_status_text = text;
    QLM_LOG(debug, "BlockGroupStatus", text);
  }
  publishTopic(message);
}
