// Two queries of the order interface that its routes call: the stored bins
// as JSON (all, one bin area, one bin) and whether the dispatcher holds a
// robot. Both run on any number of request threads at once and touch no
// cache of the plug-in: the bin storage serialises its own access, and the
// dispatcher status is a copy of the last message received.
#include <exception>

#include "storekeep/bin_monitor_storage.h"
#include "utils/logger/logger.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;
using qlm::utils::db::BinDO;

json binObject(const BinDO& bin) {
  return json{{"filled", bin.binstatus != 0},
              {"id", bin.binname},
              {"holder", bin.holder},
              {"status", bin.connection_status}};
}

json binArray(const std::vector<BinDO>& bins) {
  json out = json::array();
  for (const BinDO& bin : bins) out.push_back(binObject(bin));
  return out;
}

// A flag of the request: true only when present and the boolean true; a
// value of another type counts as false.
bool flag(const json& request, const char* key) {
  auto it = request.find(key);
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

// The request's "id" when it is a text; otherwise the empty text.
std::string textId(const json& request) {
  auto it = request.find("id");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string VyrOrderAdapter::getBinDetails(json request) {
  try {
    qlm::utils::db::BinMonitorStorage& storage = qlm::utils::db::binStorage();
    if (request.is_object()) {
      if (flag(request, "is_all")) return binArray(storage.getAllBins()).dump();
      if (flag(request, "is_group")) {
        const std::string area = textId(request);
        const std::vector<BinDO> bins = storage.getByBinarea(area);
        if (bins.empty()) return std::string();
        return json{{"group", area}, {"bin", binArray(bins)}}.dump();
      }
      auto id = request.find("id");
      if (id != request.end() && id->is_string()) {
        const std::unique_ptr<BinDO> bin = storage.getBin(id->get<std::string>());
        return bin ? binObject(*bin).dump() : std::string();
      }
    }
    QLM_LOG_RAW(error, "getBinDetails error");
  } catch (const std::exception& e) {
    // A stored name that is not UTF-8 cannot be written as JSON.
    QLM_LOG(error, "getBinDetails error", e.what());
  }
  return std::string();
}

int32_t VyrOrderAdapter::lockCheck(std::string robot) {
  qlm::protocol::vyr::Message_DispatcherStatus status;
  getSubscriberData(status);
  for (const auto& entry : status.robots()) {
    if (entry.uuid() == robot) return static_cast<int32_t>(entry.undispatchable_reason().unlock());
  }
  QLM_LOG_RAW(error, "lockCheck error.");
  return 1;
}
