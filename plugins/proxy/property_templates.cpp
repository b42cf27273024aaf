// The scene-object property templates of the device proxy (see
// property_templates.h). Quirks kept on purpose, because scenes and the
// editor rely on them: the door's proxy name defaults to "proxyone" (all
// lower case), the terminal's slave port and highest register are texts
// ("503", "1000") under the type "uint32", and the terminal's properties
// sit one level deeper, below "Rollor".
#include "property_templates.h"

#include <string>

#include "utils/properties.h"

namespace proxy {
namespace property_templates {

using nlohmann::json;

namespace {

json tip(const std::string& zh, const std::string& en) { return json{{"zh", zh}, {"en", en}}; }

json property(const std::string& type, json value, const std::string& zh, const std::string& en) {
  return json{{"type", type}, {"value", std::move(value)}, {"required", true}, {"tip", tip(zh, en)}};
}

json textProperty(const std::string& value, const std::string& zh, const std::string& en) {
  return property("string", value, zh, en);
}

// A yes/no property of the editor's first order, without tag.
json flagProperty(const std::string& zh) {
  json p = property("bool", false, zh, "");
  p["order"] = 1;
  p["tag"] = "";
  return p;
}

// A Modbus function code, 0 to 65535, 1 by default.
json funCodeProperty(const std::string& en) {
  json p = property("uint32", 1, "modbusFunCode", en);
  p["ranges"] = json::array({0, 65535});
  return p;
}

json proxyNameProperty(const std::string& value = "proxyOne") {
  return textProperty(value, "agentName", "proxyOne");
}

// A register text: the compact JSON of one Modbus item.
json registerProperty(const json& item, const std::string& zh, const std::string& en) {
  return textProperty(item.dump(), zh, en);
}
json item(int address, int addressType) { return json{{"address", address}, {"addressType", addressType}}; }
json item(int address, int addressType, int value) {
  return json{{"address", address}, {"addressType", addressType}, {"value", value}};
}

// A choice between named groups of properties; a group without properties
// is given as null.
json complexGroup(const std::string& chosen, const json& groups) {
  json ranges = json::object();
  for (const auto& g : groups.items()) ranges[g.key()] = json{{"properties", g.value()}};
  return json{{"type", "complexGroup"}, {"value", chosen}, {"required", true}, {"ranges", ranges}};
}

json classTemplate(const std::string& cls, const json& properties) {
  return json{{cls, json{{"properties", properties}}}};
}

json terminalRegisters() {
  return json{{"registerOne", registerProperty(item(2, 3), "END", "read")},
              {"registerTwo", registerProperty(item(3, 6), "END", "write")}};
}

}  // namespace

json door() {
  const json proxy = {{"proxyName", proxyNameProperty("proxyone")},
                      {"open", registerProperty(item(16, 5, 1), "openDoorConfigInfo", "ConfigInfo")},
                      {"close", registerProperty(item(16, 5, 0), "closeDoorConfigInfo", "ConfigInfo")},
                      {"status", registerProperty(item(0, 1, 1), "doorInplaceConfigInfo", "ConfigInfo")}};
  return classTemplate("Message_Door",
                       json{{"type", complexGroup("proxy", json{{"simulate", nullptr}, {"proxy", proxy}})}});
}

json lift() {
  const json verIr = {{"proxyName", proxyNameProperty()}};
  const json proxy = {{"proxyName", proxyNameProperty()},
                      {"liftCurrFloor", registerProperty(item(0, 4), "modbusTcpConfigInfo", "ConfigInfo")},
                      {"liftStatus", registerProperty(item(2, 4), "modbusTcpConfigInfo", "ConfigInfo")},
                      {"liftDoorStatus", registerProperty(item(4, 4), "modbusTcpConfigInfo", "ConfigInfo")},
                      {"liftUrgentStatus", registerProperty(item(6, 4), "modbusTcpConfigInfo", "ConfigInfo")},
                      {"liftTargetFloor", registerProperty(item(0, 16), "modbusTcpConfigInfo", "ConfigInfo")}};
  json commandPeriod = property("double", 1.0, "Control command issuing cycle", "");
  commandPeriod["ranges"] = json::array({0.0, 100.0});
  commandPeriod["unit"] = "s";
  commandPeriod["singlestep"] = 1;
  return classTemplate(
      "Message_Lift",
      json{{"type", complexGroup("proxy", json{{"verIr", verIr}, {"proxy", proxy}})},
           {"simulate", flagProperty("simulate lift")},
           {"door", flagProperty("Is there a door")},
           {"commandPeriod", commandPeriod},
           {"areaFloorTable", textProperty(json{{"area", "areafloor"}}.dump(), "Corresponding floor table of hoist", "")}});
}

json terminal() {
  json slave = terminalRegisters();
  slave["port"] = property("uint32", "503", "slave port", "");
  slave["registerAddressMax"] = property("uint32", "1000", "registerMaxValue", "");
  json proxy = terminalRegisters();
  proxy["proxyName"] = proxyNameProperty();
  const json properties = {
      {"isConfigParameter", flagProperty("Is it a configuration parameter")},
      {"type", complexGroup("proxy", json{{"simulate", nullptr}, {"slave", slave}, {"proxy", proxy}})}};
  return json{{"Message_Terminal", json{{"Rollor", json{{"properties", properties}}}}}};
}

json binMonitor() {
  // Written exactly so, with a blank after each comma between members.
  const std::string bins = R"([{"binareaname":"bin", "binaddress":0, "binholderaddress":1, "binname":"bin-01"}])";
  return classTemplate("Message_BinMonitor", json{{"proxyName", proxyNameProperty()},
                                                  {"funCode", funCodeProperty("1-4")},
                                                  {"binJson", textProperty(bins, "binInfo", "binInfo")}});
}

json binArea() {
  return classTemplate("Message_BinArea",
                       json{{"proxyName", proxyNameProperty()}, {"funCode", funCodeProperty("")}});
}

void registerAll() {
  for (json (*build)() : {&door, &lift, &terminal, &binMonitor, &binArea}) {
    std::string message;
    qlm::utils::Properties::Instance()->merge(build(), message);
  }
}

}  // namespace property_templates
}  // namespace proxy
