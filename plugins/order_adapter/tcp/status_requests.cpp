// The robot protocol's status requests on the order interface's status port:
// the process answers as a robot would, with an identity record, the robot
// model's MD5, its initialisation state, a map list, plug-in parameters, the
// robot model and calibration files and the map-property profile.
#include <unistd.h>

#include <climits>
#include <exception>
#include <fstream>
#include <string>

#include "chasis/calibration.h"
#include "chasis/model.h"
#include "core/params_server.h"
#include "tcp/tcp_request.h"
#include "utils/assets.h"
#include "vyr_order_adapter.h"

namespace {

using nlohmann::json;

const char* const kFunction = "VyrOrderAdapter::TCP_Adapter_Status";

enum StatusType : uint16_t {
  kIdentity = 1000,
  kMd5 = 1100,
  kInitStatus = 1111,
  kMaps = 1300,
  kParams = 1400,
  kModelFile = 1500,
  kCalibrationFile = 1511,
  kMapProperties = 1700,
};

constexpr uint16_t kParamErrorCode = 40002;
const char* const kMapPropertiesProfile = "maproperties.json";

// The text that identifies this machine: its systemd machine id, else its
// host name. Read once.
std::string systemIdentity() {
  static const std::string identity = [] {
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (file && std::getline(file, id)) {
      const size_t end = id.find_last_not_of(" \t\r\n");
      id.erase(end == std::string::npos ? 0 : end + 1);
      if (!id.empty()) return id;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof(host) - 1) == 0) return std::string(host);
    return std::string();
  }();
  return identity;
}

// The model's "model" text, "unknown" when it has none.
std::string modelName() {
  const std::string name = qlm::chasis::Model::Instance()->getModelParam<std::string>("model");
  return name.empty() ? "unknown" : name;
}

void fillIdentity(json& reply, const std::string& note) {
  reply["product"] = "VyrCore";
  reply["id"] = systemIdentity();
  reply["vehicle_id"] = "Vyr core";
  reply["robot_note"] = note;
  reply["version"] = VyrOrderAdapter::kProductVersion;
  reply["model"] = modelName();
  reply["dsp_version"] = "Vyr core";
  reply["gyro_version"] = "Vyr core";
  reply["tessora_min_version_required"] = "v2.3.2.6";
  // The fleet server has no current map of its own.
  reply["current_map"] = "";
  reply["current_map_md5"] = "";
  reply["model_md5"] = qlm::chasis::Model::Instance()->md5();
  reply["architecture"] = "x86_64";
}

// The MD5 record, or the members of it that `keys` names; the empty object
// for `keys` of any other kind than an array or null.
json md5Record(const json& request, json& reply) {
  reply["current_map"] = "";
  reply["current_map_md5"] = "";
  reply["model_md5"] = qlm::chasis::Model::Instance()->md5();
  const auto keys = request.find("keys");
  if (keys == request.end() || keys->is_null()) return reply;
  json chosen = json::object();
  if (!keys->is_array()) return chosen;
  for (const json& key : *keys) {
    if (!key.is_string()) continue;
    const auto member = reply.find(key.get<std::string>());
    if (member != reply.end() && !member->is_null()) chosen[member.key()] = *member;
  }
  return chosen;
}

// The request's text member `name` into `value` (left empty when absent or
// null); false when it is of another kind.
bool optionalText(const json& request, const char* name, std::string& value) {
  const auto member = request.find(name);
  if (member == request.end() || member->is_null()) return true;
  if (!member->is_string()) return false;
  value = member->get<std::string>();
  return true;
}

std::vector<uint8_t> asBytes(const std::vector<char>& raw) { return std::vector<uint8_t>(raw.begin(), raw.end()); }

}  // namespace

void VyrOrderAdapter::TCP_Adapter_Status(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                         std::shared_ptr<qlm::ProtocolHeader> header,
                                         std::shared_ptr<TcpServer> server) {
  if (!header || !server) return;
  vyr::TcpRequest request(kFunction, "status", body, std::move(connection), std::move(header), std::move(server));
  json document;
  if (!request.read(document)) return;
  if (!document.is_object()) {
    request.refuseNotObject();
    return;
  }
  json reply;
  try {
    switch (request.type()) {
      case kIdentity:
        fillIdentity(reply, VyrCoreNote.get());
        request.json(reply);
        break;
      case kMd5:
        request.json(md5Record(document, reply));
        break;
      case kInitStatus:
        reply["init_status"] = 1;
        request.json(reply);
        break;
      case kMaps:
        reply["current_map"] = "";
        reply["current_map_md5"] = "";
        reply["maps"] = json::array({""});
        request.json(reply);
        break;
      case kParams: {
        std::string plugin, param;
        if (!optionalText(document, "plugin", plugin)) return request.paramError(kParamErrorCode, "plugin");
        if (!optionalText(document, "param", param)) return request.paramError(kParamErrorCode, "param");
        // An unknown plug-in leaves the reply null, and null is the answer.
        std::string error;
        qlm::ParamsServer::Instance()->getJson(plugin, param, reply, error);
        request.json(reply);
        break;
      }
      case kModelFile:
        request.bytes(asBytes(qlm::chasis::Model::Instance()->getRawJson()));
        break;
      case kCalibrationFile:
        request.bytes(asBytes(qlm::chasis::Calibration::Instance()->getRawJson()));
        break;
      case kMapProperties: {
        const json profiles = qlm::Assets::Instance()->profiles();
        const auto profile = profiles.find(kMapPropertiesProfile);
        reply["maproperties"] = profile == profiles.end() ? json() : *profile;
        request.json(reply);
        break;
      }
      default:
        request.refuseUnknownType();
        break;
    }
  } catch (const std::exception& e) {
    request.refuseException(e.what(), document, reply);
  } catch (...) {
    request.refuseException("unknown exception", document, reply);
  }
}
