// The bin and container routes: the stored bins read back (all of them, by
// bin area, one bin), bin location names checked against the scene, and
// the goods of a robot's containers set and cleared. Bins are read from the
// bin storage and the scene's bin locations; containers are the
// dispatcher's, which sends each change to the robot as one command.
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "vyr_order_adapter.h"
#include "utils/json_reader.h"

namespace {

using nlohmann::json;
using vyr::http::Exchange;

const char* const kDispatcher = "VyrDispatcher";
const char* const kNoBins = "don't have bins or bins is not a string array";

using ContainerField = VyrOrderAdapter::ContainerField;
// Each constant pairs a request member with the text of the 400 reply sent when that member is
// absent or not a string; containerCommand reads both.
const ContainerField kVehicle{"vehicle", "doesn't have vehicle or vehicle is not a string"};
const ContainerField kContainer{"containerName", "doesn't have containerName or containerName is not a string"};
const ContainerField kGoods{"goodsId", "doesn't have goodsId or goodsId is not a string"};

}  // namespace

// An empty result means that getBinDetails found nothing or failed; the two lookups by name turn
// it into a 404.
std::string VyrOrderAdapter::askBinDetails(Exchange& ex, const json& request) {
  QLM_LOG_FN(debug, ex.function(), "binDetails", "send", qlm::utils::json::logPrefix(vyr::http::compact(request)));
  std::string result = getBinDetails(request);
  QLM_LOG_FN(debug, ex.function(), "binDetails", "rcv", result);
  return result;
}

// The two forms differ in shape: without "binGroups" the reply is one flat array of bins, with it
// an array of {"group", "bin"} objects in the order asked.
void VyrOrderAdapter::GetBinDetails(Exchange& ex) {
  ex.accessLine();
  if (!ex.request().has_param("binGroups")) {
    QLM_LOG_FN_RAW(info, ex.function(), "binDetails: All");
    ex.replyJsonText(askBinDetails(ex, json{{"is_all", true}}));
    return ex.timingLine();
  }
  const std::string list = ex.request().get_param_value("binGroups");
  QLM_LOG_FN_RAW(info, ex.function(), "binDetails: group: " + list);
  std::vector<std::string> groups;
  boost::algorithm::split(groups, list, boost::algorithm::is_any_of(","));
  json request{{"is_all", false}, {"is_group", true}};
  json found = json::array();
  for (const std::string& group : groups) {
    // Splitting "A,,B" yields "A", "" and "B"; the empty piece is dropped here, so stray commas do
    // not cause a 404.
    if (group.empty()) continue;
    request["id"] = group;
    const std::string result = askBinDetails(ex, request);
    // One group without bins refuses the whole request: for "A,X" with X unknown, what was already
    // found for A is discarded.
    if (result.empty()) return ex.replyError(404, Exchange::kNotFound, "bin group not exist");
    found.push_back(json::parse(result));
  }
  ex.replyJsonText(vyr::http::compact(found));
  ex.timingLine();
}

void VyrOrderAdapter::GetBinDetailsById(Exchange& ex) {
  ex.accessLine();
  const httplib::Request& http = ex.request();
  QLM_LOG_FN_RAW(error, ex.function(), "version: " + http.version + " target: " + http.target);
  const std::string& path = http.path;
  // The bin name is whatever follows the last slash, so a path ending in "/B7" gives "B7".
  const std::string name = path.substr(path.rfind('/') + 1);
  QLM_LOG_FN_RAW(info, ex.function(), "binDetails: " + name);
  const std::string result = askBinDetails(ex, json{{"id", name}, {"is_all", false}, {"is_group", false}});
  if (result.empty()) {
    ex.replyError(404, Exchange::kNotFound, "bin id not exist");
  } else {
    ex.reply(json::parse(result));
  }
  ex.timingLine();
}

// Gives one of three outcomes: an unknown name has both flags false and no "status"; a known name
// with an empty point has "exist" true but "valid" false; a known name with a point has both true.
// The shared lock is held to the end because the iterator points into the map.
json VyrOrderAdapter::binCheckEntry(const std::string& name) const {
  json entry{{"exist", false}, {"id", name}, {"valid", false}};
  std::shared_lock<std::shared_mutex> lock(binLocationsMutex_);
  const auto it = binLocations_.find(name);
  if (it != binLocations_.end()) {
    entry["exist"] = true;
    entry["status"] = json{{"point_name", it->second}};
    entry["valid"] = !it->second.empty();
  }
  return entry;
}

void VyrOrderAdapter::PostBinCheck(Exchange& ex) {
  ex.postJson([&](json& request) {
    const auto bins = request.is_object() ? request.find("bins") : request.end();
    if (!request.is_object() || bins == request.end() || !bins->is_array()) {
      QLM_LOG_FN_RAW(error, ex.function(), std::string("binCheck error: ") + kNoBins);
      return ex.replyError(400, Exchange::kBadMember, kNoBins);
    }
    // All elements are checked before the first lookup, so one non-string refuses the request as a
    // whole.
    for (const json& bin : *bins) {
      if (!bin.is_string()) {
        QLM_LOG_FN_RAW(error, ex.function(), "binCheck error: " + vyr::http::compact(bin) + " must be string");
        return ex.replyError(400, Exchange::kBadMember, "bins must be a string array");
      }
    }
    json result = json::object();
    // Entries keep the order of the request, and a name sent twice gets two entries.
    for (const json& bin : *bins) result["bins"].push_back(binCheckEntry(bin.get<std::string>()));
    ex.reply(std::move(result));
    ex.timingLine();
  });
}

// The values are passed to the service by position, so the order of `fields` is the order of its
// arguments, with "desc" last. Checking stops at the first bad field, whose own text is the
// refusal.
void VyrOrderAdapter::containerCommand(Exchange& ex, const char* service, const std::vector<ContainerField>& fields,
                                       bool takesDesc) {
  ex.postJson([&](json& request) {
    std::vector<std::string> args;
    for (const ContainerField& field : fields) {
      const auto it = request.is_object() ? request.find(field.key) : request.end();
      if (!request.is_object() || it == request.end() || !it->is_string()) {
        return ex.replyError(400, Exchange::kBadMember, field.refusal);
      }
      args.push_back(it->get<std::string>());
    }
    if (takesDesc) {
      // An optional text; a wrong one is answered with status 200.
      const auto desc = request.find("desc");
      // Only leaving "desc" out counts as absent; an explicit null is present but not a string and
      // is refused.
      if (desc != request.end() && !desc->is_string()) {
        return ex.replyError(200, Exchange::kBadMember, "desc is not a string");
      }
      // An absent "desc" still adds an empty text, which keeps the argument count at four for
      // setContainer.
      args.push_back(desc != request.end() ? desc->get<std::string>() : std::string());
    }
    if (!ex.serviceAvailable(kDispatcher, service)) return;
    // The argument count picks the call: one, two or four. A field list that produced three would
    // make args.at(3) throw, so a new command of that size needs its own case.
    switch (args.size()) {
      case 1: callService(kDispatcher, service, args[0]); break;
      case 2: callService(kDispatcher, service, args[0], args[1]); break;
      default: callService(kDispatcher, service, args.at(0), args.at(1), args.at(2), args.at(3)); break;
    }
    // Whatever the service returns is not read, so this reply does not tell whether the robot
    // carried out the change.
    ex.reply();
  });
}

// Three fields plus "desc" make the four arguments of the default case in containerCommand.
void VyrOrderAdapter::PostSetContainerGoods(Exchange& ex) {
  containerCommand(ex, "setContainer", {kVehicle, kContainer, kGoods}, true);
}

void VyrOrderAdapter::PostClearContainer(Exchange& ex) { containerCommand(ex, "clearContainer", {kVehicle, kContainer}); }

void VyrOrderAdapter::PostClearAllContainersGoods(Exchange& ex) { containerCommand(ex, "clearAllContainers", {kVehicle}); }

void VyrOrderAdapter::PostClearGoods(Exchange& ex) { containerCommand(ex, "clearContainerByGoodsId", {kVehicle, kGoods}); }
