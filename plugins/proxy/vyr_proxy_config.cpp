// The device proxy's configuration load: one record per door, lift, call
// terminal and bin monitor of the scene, read from the scene objects'
// properties; one bin row per configured bin; then the devices of the
// robot model and the bindings of records to devices.
//
// Each scene object is read on its own: an object that cannot be read
// writes one "[loadConfig][...]" error line and keeps only its name and
// index (no configuration, no bins, no binding); the objects after it load
// as usual.
#include <optional>
#include <stdexcept>

#include "proxy_log.h"
#include "scene/scene.h"
#include "scene_json.h"
#include "storekeep/bin_monitor_storage.h"
#include "vyr_proxy.h"

namespace sj = proxy::scene_json;
using nlohmann::json;
using qlm::protocol::Message_MapProperty;

namespace {

constexpr const char* kFn = "VyrProxy::loadConfig";

// Texts every stored bin row carries.
constexpr const char* kGoodsId = "goodsId";
constexpr const char* kContent = "ambrel";

void loadLog(const std::string& text) { PROXY_LOG(info, kFn, text); }

std::string flagText(bool flag) { return flag ? "1" : "0"; }

// The groups of a property "type": an object from group name to group.
json typeGroups(const Message_MapProperty& property) {
  // Throws rather than returning an empty result: typeGroups runs inside a read callback of
  // readSceneObject, so a "type" that is an array or plain text fails that one object and ends in
  // its error line.
  json groups = sj::parse(property.string_value(), "type");
  if (!groups.is_object()) throw std::runtime_error("type is not an object: " + groups.dump());
  return groups;
}

// A member of a JSON object (a bin of "binJson", a register object).
const json& member(const json& object, const std::string& key, const std::string& what) {
  // Uses find because operator[] on a const json requires the key to exist. The returned reference
  // points into the object passed in, so that object must outlive it.
  const auto found = object.find(key);
  if (found == object.end()) throw std::runtime_error(what + ": " + key + " is missing");
  return *found;
}

// contains() is false for any json value that is not an object, so a null or a plain number counts
// as not configured here and raises no error.
bool hasAll(const json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// Reads one scene object into its record. A failure leaves the record
// fresh but for its name and index, and marked so it is never bound.
template <typename Record, typename Read>
void readSceneObject(Record& record, const std::string& name, uint32_t index, Read read) {
  // Set before read() because the readers log record.index and record.name as their first step.
  record.name = name;
  record.index = index;
  try {
    read();
  } catch (const std::exception& e) {
    PROXY_LOG(error, kFn, qlm::formatLogArgs("loadConfig", std::string(e.what())));
    // Drops whatever was read before the failure: a monitor whose third bin is bad also loses its
    // first two, so storeBins writes no row for it. The name, index and loadFailed must be set
    // after this reset, which would otherwise wipe them.
    record = Record();
    record.name = name;
    record.index = index;
    record.loadFailed = true;
  }
}

}  // namespace

// Order matters here: old data is cleared, the record vectors get their final size, the records
// are filled, then devices are read and bound. Binding comes last because it pairs records with
// devices and needs both in place.
void VyrProxy::loadConfig() {
  loadLog("VyrProxy::loadconfig");
  dataClear();
  deviceClear();

  // Held by value, so the counts and every object read below come from one snapshot; the object
  // references in the loops point into it.
  const qlm::protocol::vyr::Message_Scene scene = qlm::scene::Scene::Instance()->getSceneMessage();
  binMonitorSize = static_cast<uint32_t>(scene.bin_monitors_size());
  doorSize = static_cast<uint32_t>(scene.doors_size());
  liftSize = static_cast<uint32_t>(scene.lifts_size());
  terminalSize = static_cast<uint32_t>(scene.terminals_size());
  loadLog("binMonitorSize = " + std::to_string(binMonitorSize) + " doorSize = " + std::to_string(doorSize) +
          " liftSize = " + std::to_string(liftSize) + " terminalSize = " + std::to_string(terminalSize) +
          " binAreaSize = " + std::to_string(scene.bin_areas_size()));

  // Every vector gets its full size before a record is read. The bindings used by the Call
  // services hold pointers to records, so growing one of these vectors after deviceBind could
  // leave those pointers dangling.
  binMonitors.assign(binMonitorSize, binMonitor());
  doors.assign(doorSize, door());
  lifts.assign(liftSize, lift());
  terminalList.assign(terminalSize, terminals());

  for (uint32_t i = 0; i < binMonitorSize; ++i) {
    const auto& object = scene.bin_monitors(static_cast<int>(i));
    // The lambda fills the same element that readSceneObject receives as record, which is why a
    // reset there undoes everything the reader did.
    readSceneObject(binMonitors[i], object.name(), i, [&] { readBinMonitor(object, binMonitors[i]); });
  }
  // Runs after all monitors are read, when a failed one has already lost its bins and so adds no
  // rows.
  storeBins();
  for (uint32_t i = 0; i < doorSize; ++i) {
    const auto& object = scene.doors(static_cast<int>(i));
    readSceneObject(doors[i], object.name(), i, [&] { readDoor(object, doors[i]); });
  }
  for (uint32_t i = 0; i < terminalSize; ++i) {
    const auto& object = scene.terminals(static_cast<int>(i));
    readSceneObject(terminalList[i], object.name(), i, [&] {
      // Collected in a local first, so a terminal whose read throws does not change the proxy-wide
      // flag.
      std::optional<bool> configParameter;
      readTerminal(object, terminalList[i], configParameter);
      // One flag serves all terminals: CallTerminal uses the configured registers when it is true
      // and the caller's address and type when it is false. The last terminal that loads with the
      // property decides: true on terminal 0, false on terminal 1 and nothing on terminal 2 gives
      // false.
      if (configParameter) _isConfigParameter = *configParameter;
    });
  }
  for (uint32_t i = 0; i < liftSize; ++i) {
    const auto& object = scene.lifts(static_cast<int>(i));
    readSceneObject(lifts[i], object.name(), i, [&] { readLift(object, lifts[i]); });
  }

  readDeviceConfig();
  deviceBind();
}

void VyrProxy::readBinMonitor(const qlm::protocol::vyr::Message_BinMonitor& object, binMonitor& record) {
  loadLog("size = " + std::to_string(record.index) + " binMonitorName = " + record.name);
  for (const Message_MapProperty& p : object.property()) {
    if (p.key() == "funCode") {
      // Not checked here. writeBin writes registers or coils according to this code, and refuses
      // the write for any other code.
      record.funCode = p.uint32_value();
      loadLog("binFuncode = " + std::to_string(record.funCode));
    } else if (p.key() == "proxyName") {
      record.proxyName = p.string_value();
      loadLog("binMonitorProxyName = " + record.proxyName);
    } else if (p.key() == "binJson") {
      const json list = sj::parse(p.string_value(), "binJson");
      const size_t count = sj::entryCount(list);
      loadLog("binSize = " + std::to_string(count));
      // An empty entry of another type passes and gives a monitor without bins; only a non-empty
      // value has to be an array, since it is indexed by position below.
      if (count > 0 && !list.is_array()) throw std::runtime_error("binJson is not an array: " + list.dump());
      // Replaces the whole list, so if the property occurs twice the later one counts, and
      // binCount follows it.
      record.bins.assign(count, bin());
      record.binCount = static_cast<uint32_t>(count);
      for (size_t k = 0; k < count; ++k) {
        const json& element = list[k];
        // Prefix that locates the fault in the log: a third element without a name gives "binJson
        // element 2: binname is missing".
        const std::string what = "binJson element " + std::to_string(k);
        if (!element.is_object()) throw std::runtime_error(what + " is not an object");
        bin& b = record.bins[k];
        // All four keys are required; one missing key throws and fails the whole monitor, not just
        // this bin.
        b.binName = sj::text(member(element, "binname", what), "binname");
        b.areaName = sj::text(member(element, "binareaname", what), "binareaname");
        // Addresses keep their low 16 bits.
        b.binAddress = static_cast<uint16_t>(sj::number(member(element, "binaddress", what), "binaddress"));
        // writeBin writes the holder to this address first and the status to binAddress after it.
        b.binHolderAddress =
            static_cast<uint16_t>(sj::number(member(element, "binholderaddress", what), "binholderaddress"));
        loadLog("binName = " + b.binName + " areaName = " + b.areaName + " binAddress = " +
                std::to_string(b.binAddress) + " binHolderAddress = " + std::to_string(b.binHolderAddress));
      }
    }
  }
}

void VyrProxy::storeBins() {
  // A bin name listed twice keeps the row of its later entry.
  auto& storage = qlm::utils::db::binStorage();
  // Follows scene order: if monitors 0 and 1 both list "B1", it is saved twice and the row ends
  // with the area given by monitor 1. The records keep both entries, so writeBin still writes to
  // both devices.
  for (const binMonitor& monitor : binMonitors) {
    for (const bin& b : monitor.bins) {
      qlm::utils::db::BinDO row;
      row.binname = b.binName;
      // Each load saves status and holder as 0, whatever the device holds at that moment.
      row.binstatus = 0;
      row.holder = 0;
      row.goodsid = kGoodsId;
      row.content = kContent;
      row.binarea = b.areaName;
      // A starting value, not the result of a connection: the rows are saved before
      // readDeviceConfig and deviceBind run.
      row.connection_status = 1;
      storage.saveBinMonitorDO(row);
    }
  }
}

namespace {

// One door register ("close", "open" or "status"): taken only when the
// object has its function code, address and value.
void takeDoorRegister(const json& item, const std::string& prefix, uint32_t& funcode, uint32_t& address,
                      uint32_t& value) {
  // An incomplete register leaves the three fields at the record's defaults and is not an error;
  // the other registers of the door are still taken.
  if (!hasAll(item, {"addressType", "address", "value"})) return;
  funcode = static_cast<uint32_t>(sj::number(item["addressType"], prefix + " addressType"));
  address = static_cast<uint32_t>(sj::number(item["address"], prefix + " address"));
  value = static_cast<uint32_t>(sj::number(item["value"], prefix + " value"));
  // Logs the JSON as configured, not the converted numbers, so the line shows what the scene
  // really contained.
  loadLog(prefix + "Funcode = " + item["addressType"].dump() + " " + prefix + "Address = " + item["address"].dump() +
          " " + prefix + "Value = " + item["value"].dump());
}

}  // namespace

void VyrProxy::readDoor(const qlm::protocol::vyr::Message_Door& object, door& record) {
  loadLog("size = " + std::to_string(record.index) + " doorName = " + record.name);
  for (const Message_MapProperty& p : object.property()) {
    if (p.key() != "type") continue;
    const json groups = typeGroups(p);
    for (const auto& g : groups.items()) {
      if (g.key() != "proxy") {
        loadLog("key != proxy");
        continue;
      }
      const json& group = g.value();
      loadLog("load door config success");
      // All three registers must be present, or the group is skipped as a whole, including its
      // proxyName.
      if (!sj::present(group, "close") || !sj::present(group, "open") || !sj::present(group, "status")) continue;
      const json close = sj::registerObject(group, "close");
      const json open = sj::registerObject(group, "open");
      const json status = sj::registerObject(group, "status");
      // CallDoor queues closeValue or openValue as the command to send, so these values decide
      // what a close or open call does.
      takeDoorRegister(close, "close", record.closeFuncode, record.closeAddress, record.closeValue);
      takeDoorRegister(open, "open", record.openFuncode, record.openAddress, record.openValue);
      takeDoorRegister(status, "status", record.statusFuncode, record.statusAddress, record.statusValue);
      if (sj::present(group, "proxyName")) {
        record.proxyName = sj::text(sj::value(group, "proxyName"), "proxyName");
        loadLog("doorProxyName = " + record.proxyName);
      }
    }
  }
}

namespace {

// One terminal register: taken when the object has function code and
// address.
void takeTerminalRegister(const json& item, const std::string& prefix, uint16_t& addressType, uint16_t& address) {
  // No value is needed, unlike for a door: CallTerminal gets the value to write from its caller.
  if (!hasAll(item, {"addressType", "address"})) return;
  // CallTerminal uses this as the function code. It is not checked on load: a write type other
  // than 6 or 15 loads here and makes each configured write return -1.
  addressType = static_cast<uint16_t>(sj::number(item["addressType"], prefix + " addressType"));
  address = static_cast<uint16_t>(sj::number(item["address"], prefix + " address"));
  loadLog(prefix + " addressType = " + item["addressType"].dump() + " " + prefix + " address = " +
          item["address"].dump());
}

}  // namespace

void VyrProxy::readTerminal(const qlm::protocol::vyr::Message_Terminal& object, terminals& record,
                            std::optional<bool>& configParameter) {
  loadLog("size = " + std::to_string(record.index) + " terminalsName = " + record.name);
  for (const Message_MapProperty& p : object.property()) {
    if (p.key() == "type") {
      const json groups = typeGroups(p);
      for (const auto& g : groups.items()) {
        const bool proxyGroup = g.key() == "proxy";
        if (!proxyGroup && g.key() != "slave") {
          loadLog("The terminal cannot find the corresponding key");
          continue;
        }
        const json& group = g.value();
        // A group with only one of the two registers is skipped whole, so a terminal never gets
        // just its read or just its write side from it.
        if (!sj::present(group, "registerOne") || !sj::present(group, "registerTwo")) continue;
        loadLog(proxyGroup ? "proxy load terminals config success" : "slave load terminals config success");
        const json one = sj::registerObject(group, "registerOne");
        const json two = sj::registerObject(group, "registerTwo");
        // Both groups fill the same four fields. nlohmann::json iterates keys in sorted order, so
        // when "proxy" and "slave" are both complete, the "slave" registers overwrite the "proxy"
        // ones.
        takeTerminalRegister(one, "read", record.readAddressType, record.readAddress);
        takeTerminalRegister(two, "write", record.writeAddressType, record.writeAddress);
        if (proxyGroup) {
          if (sj::present(group, "proxyName")) {
            record.proxyName = sj::text(sj::value(group, "proxyName"), "proxyName");
            loadLog("terminalsProxyName = " + record.proxyName);
          }
        } else if (sj::present(group, "port") && sj::present(group, "registerMax")) {
          // Logged, not kept: a slave terminal has no device of the proxy.
          const int port = static_cast<int>(sj::number(sj::value(group, "port"), "port"));
          // Although the number is only logged, an exception during its conversion still fails the
          // whole terminal.
          const int registerMax = static_cast<int>(sj::number(sj::value(group, "registerMax"), "registerMax"));
          loadLog("terminals port = " + std::to_string(port) + " terminals registerMax = " +
                  std::to_string(registerMax));
        }
      }
    } else if (p.key() == "isConfigParameter") {
      // Handed back to loadConfig, which applies it only once this terminal has been read to the
      // end.
      configParameter = p.bool_value();
      loadLog("_isConfigParameter = " + flagText(p.bool_value()));
    } else {
      // Other properties are only logged; they do not fail the terminal.
      loadLog("load terminals config error");
    }
  }
}

void VyrProxy::readLift(const qlm::protocol::vyr::Message_Lift& object, lift& record) {
  loadLog("size = " + std::to_string(record.index) + " liftName = " + record.name);
  for (const Message_MapProperty& p : object.property()) {
    if (p.key() == "areaFloorTable") {
      const json table = sj::parse(p.string_value(), "areaFloorTable");
      loadLog("areaFloor = " + table.dump());
      if (!table.is_object()) throw std::runtime_error("areaFloorTable is not an object");
      for (const auto& entry : table.items()) {
        // Floors stay text here, and CallLift parses a number only when the lift is called. Text
        // such as "B1" therefore loads without an error, though parseFloor would reject it with
        // "no floor number".
        const std::string floor = sj::text(entry.value(), "areaFloorTable " + entry.key());
        loadLog("areaMapFloor key = " + entry.key() + " areaMapFloor value = " + floor);
        record.areaFloorTable.emplace(entry.key(), floor);
      }
    } else if (p.key() == "door") {
      record._isDoor = p.bool_value();
      loadLog("size = " + std::to_string(record.index) + " _lift._isDoor = " + flagText(record._isDoor));
    } else if (p.key() == "type") {
      // A complete "proxy" group wins over "verIr", whichever comes first.
      bool modbusConfigured = false;
      const json groups = typeGroups(p);
      for (const auto& g : groups.items()) {
        const json& group = g.value();
        loadLog("liftkey = " + g.key());
        if (g.key() == "proxy") {
          // "liftStatus" and "liftUrgentStatus" are not required. If one of the four tested
          // entries is missing, isModbus stays as it was and a "verIr" group can still be used.
          if (!sj::present(group, "proxyName") || !sj::present(group, "liftCurrFloor") ||
              !sj::present(group, "liftDoorStatus") || !sj::present(group, "liftTargetFloor")) {
            continue;
          }
          // Decides how CallLift works: true writes the floor number to the target register, false
          // queues the area name for the status pass.
          record.isModbus = true;
          modbusConfigured = true;
          record.proxyName = sj::text(sj::value(group, "proxyName"), "proxyName");
          loadLog("liftProxyName = " + record.proxyName);
          // The references point into the record, so the loop below writes its fields directly.
          // Address comes before type; both are uint32_t, so swapping them in the table would
          // compile unnoticed.
          struct Register {
            const char* key;
            uint32_t& address;
            uint32_t& addressType;
          };
          const Register registers[] = {
              {"liftCurrFloor", record.currFloorAddress, record.currFloorAddressType},
              {"liftStatus", record.statusAddress, record.statusAddressType},
              {"liftDoorStatus", record.doorStatusAddress, record.doorStatusAddressType},
              {"liftUrgentStatus", record.urgentStatusAddress, record.urgentStatusAddressType},
              {"liftTargetFloor", record.targetFloorAddress, record.targetFloorAddressType}};
          // Filled in table order, because items[k] is paired with registers[k] below.
          std::vector<json> items;
          for (const Register& r : registers) items.push_back(sj::registerObject(group, r.key));
          for (size_t k = 0; k < items.size(); ++k) {
            const json& item = items[k];
            // Even a required register may lack one of these keys; it then keeps the record's
            // defaults while the lift still counts as Modbus.
            if (!hasAll(item, {"addressType", "address"})) continue;
            const std::string key = registers[k].key;
            registers[k].addressType = static_cast<uint32_t>(sj::number(item["addressType"], key + " addressType"));
            registers[k].address = static_cast<uint32_t>(sj::number(item["address"], key + " address"));
            loadLog(key + " address = " + item["address"].dump() + " addressType = " + item["addressType"].dump());
          }
        } else if (g.key() == "verIr") {
          // Set only by a complete "proxy" group, so an incomplete one does not block this branch.
          if (modbusConfigured) continue;
          record.isModbus = false;
          // Optional here, while a "proxy" group without a proxyName is skipped entirely.
          if (sj::present(group, "proxyName")) {
            record.proxyName = sj::text(sj::value(group, "proxyName"), "proxyName");
            loadLog("liftProxyName = " + record.proxyName);
          }
        } else {
          loadLog("load lift config error");
        }
      }
    }
  }
}
