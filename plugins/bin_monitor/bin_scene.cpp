// The bin monitor's configuration: its scene-object template, the reading
// of the scene's bin monitors into records, and the table built from them
// (see vyr_binmonitor.h).
//
// A bin monitor's properties: "ip" (text), "port", "slaveid", "funcode"
// (numbers) and "binjson", a JSON array with one object per bin:
//   [{"binareaname":"aa","binaddress":0,"binholderaddress":1,"binname":"bin-01"}]
// A "binjson" that is not such an array, or a bin whose addresses are not
// numbers from 0 to 65535, is logged and skipped; the plug-in goes on.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modbus/modbustcp.h"
#include "scene/scene.h"
#include "utils/logger/logger.h"
#include "utils/properties.h"
#include "vyr_binmonitor.h"

namespace {

using nlohmann::json;

const char* const kInsertBin = "insert into binonmonitor values(?, ?, ?, ?, ?, ?)";
const char* const kGoodsId = "goodsId";
const char* const kContent = "ambrel";

json tip(const char* zh, const char* en) { return json{{"zh", zh}, {"en", en}}; }

json textProperty(const char* value, json tipText) {
  return json{{"required", true}, {"type", "string"}, {"value", value}, {"tip", std::move(tipText)}};
}

json numberProperty(uint32_t value, uint32_t highest, json tipText) {
  return json{{"required", true},
              {"type", "uint32"},
              {"ranges", json::array({0, highest})},
              {"value", value},
              {"tip", std::move(tipText)}};
}

// The 32-bit number a property carries, or 0.
int32_t numberOf(const qlm::protocol::Message_MapProperty& property) {
  using P = qlm::protocol::Message_MapProperty;
  switch (property.oneof_value_case()) {
    case P::kUint32Value: return static_cast<int32_t>(property.uint32_value());
    case P::kInt32Value: return property.int32_value();
    default: return 0;
  }
}

// A Modbus address from a bin's JSON member; false when it is not a whole
// number from 0 to 65535.
bool addressOf(const json& element, const char* key, uint16_t& address) {
  const auto it = element.find(key);
  if (it == element.end() || !it->is_number_integer()) return false;
  const int64_t value = it->get<int64_t>();
  if (value < 0 || value > 0xFFFF) return false;
  address = static_cast<uint16_t>(value);
  return true;
}

// The JSON text of a member ("null" when it is missing).
std::string jsonText(const json& element, const char* key) {
  const auto it = element.find(key);
  return it == element.end() ? std::string("null") : it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The bins of a "binjson" text; what cannot be used is logged and skipped.
std::vector<VyrBinmonitor::bin> readBins(const std::string& monitor, const std::string& text) {
  std::vector<VyrBinmonitor::bin> bins;
  const json list = json::parse(text, nullptr, false);
  if (list.is_discarded() || !list.is_array()) {
    QLM_LOG_RAW(error, "binjson of " + monitor + " is not a JSON array, no bins read");
    return bins;
  }
  QLM_LOG_RAW(info, "binjson.size() = " + std::to_string(list.size()));
  for (size_t j = 0; j < list.size(); ++j) {
    const json& element = list[j];
    VyrBinmonitor::bin b;
    if (!element.is_object() || !addressOf(element, "binaddress", b.binAddress) ||
        !addressOf(element, "binholderaddress", b.binHolderAddress)) {
      QLM_LOG_RAW(error, "binjson of " + monitor + ": bin " + std::to_string(j) +
                             " is not an object with binaddress and binholderaddress from 0 to 65535, skipped");
      continue;
    }
    b.binName = jsonText(element, "binname");
    b.areaName = jsonText(element, "binareaname");
    bins.push_back(std::move(b));
  }
  return bins;
}

}  // namespace

const char* const VyrBinmonitor::kDefaultBinJson =
    R"([{"binareaname":"aa","binaddress" : 0,"binholderaddress" : 1,"binname" : "bin-01"}])";

void VyrBinmonitor::registerPropertyTemplate() {
  const json properties{
      {"binjson", textProperty(kDefaultBinJson, tip("库位json格式信息", "binjson data"))},
      {"ip", textProperty("127.0.0.1", tip("监控器 ip", "monitor ip"))},
      {"slaveid", numberProperty(1, 1024, tip("监控器 slave id", " slave id"))},
      {"funcode", numberProperty(1, 1024, tip("寄存器功能码", "funcode"))},
      {"port", numberProperty(28899, 65535, tip("监控器 port", "monitor port"))},
  };
  std::string error;
  qlm::utils::Properties::Instance()->merge(json{{"Message_BinMonitor", {{"properties", properties}}}}, error);
}

std::vector<VyrBinmonitor::binMonitor> VyrBinmonitor::readScene() {
  const auto scene = qlm::scene::Scene::Instance()->getSceneMessage();
  QLM_LOG_RAW(info, "_binMonitorSize = " + std::to_string(scene.bin_monitors_size()));
  std::vector<binMonitor> records;
  records.reserve(static_cast<size_t>(scene.bin_monitors_size()));
  for (const auto& device : scene.bin_monitors()) {
    binMonitor record;
    modbustcp::Options options;
    options.plugin = "VyrBinmonitor";
    options.logLines = false;
    record.client = std::make_unique<modbustcp>(options);
    record._Name = device.name();
    for (const auto& property : device.property()) {
      const std::string& key = property.key();
      if (key == "ip") {
        record._IP = property.string_value();
      } else if (key == "port") {
        record._Port = numberOf(property);
      } else if (key == "slaveid") {
        record._slaveid = numberOf(property);
      } else if (key == "funcode") {
        record._funcode = numberOf(property);
      } else if (key == "binjson") {
        record.bins = readBins(record._Name, property.string_value());
      }
    }
    QLM_LOG_RAW(info, "binMonitor._funcode = " + std::to_string(record._funcode));
    QLM_LOG_RAW(info, "binMonitor._Name = " + record._Name);
    QLM_LOG_RAW(info, "binMonitor._IP = " + record._IP);
    QLM_LOG_RAW(info, "binMonitor._Port = " + std::to_string(record._Port));
    QLM_LOG_RAW(info, "binMonitor._slaveid = " + std::to_string(record._slaveid));
    record.client->ip = record._IP;
    record.client->port = record._Port;
    record.client->slave_id = record._slaveid;
    records.push_back(std::move(record));
  }
  return records;
}

void VyrBinmonitor::rebuildTable(const std::vector<binMonitor>& records) {
  std::vector<SmartDB::Statement> statements{{SmartDB::kDropTable, {}}, {SmartDB::kCreateTable, {}}};
  for (const binMonitor& record : records) {
    for (const bin& b : record.bins) {
      statements.push_back({kInsertBin, {b.binName, 0, 0, std::string(kGoodsId), std::string(kContent), b.areaName}});
      QLM_LOG_RAW(info, "binAddress = " + std::to_string(b.binAddress));
      QLM_LOG_RAW(info, "areaName = " + b.areaName);
      QLM_LOG_RAW(info, "binHolderAddress = " + std::to_string(b.binHolderAddress));
      QLM_LOG_RAW(info, "binName = " + b.binName);
    }
  }
  _db.excecuteAll(statements);
}
