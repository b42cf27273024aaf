// The property templates of the scene objects the device proxy drives:
// doors, lifts, call terminals, bin monitors and bin areas. Each template
// lists the properties an object of its class has, with type, default
// value and help texts, for the scene editor; the proxy's scene reader
// reads the same keys. They are merged into the process-wide registry
// (qlm::utils::Properties) when the plug-in object is made.
#pragma once

#include <nlohmann/json.hpp>

namespace proxy {
namespace property_templates {

nlohmann::json door();
nlohmann::json lift();
nlohmann::json terminal();
nlohmann::json binMonitor();
nlohmann::json binArea();

// Merges the five templates into the registry, in the order above. A
// template the registry refuses changes nothing here.
void registerAll();

}  // namespace property_templates
}  // namespace proxy
