// The configuration port of the JSON commands: the scene archive in and
// out. A request's header tells, in its field at bytes 12-13, how many bytes
// at the head of the body are a JSON command; the rest of the body is data.
//  - region length L > 0: {"command":"uploadScene"} followed by the archive,
//    which becomes the site's scene and is stored for the next start;
//  - L = 0: the whole body is the command; {"command":"downloadScene"} is
//    answered with the current archive's bytes.
// Other commands get no reply. Anyone who reaches the port can replace the
// scene: it is meant for a trusted network.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/param_log.h"
#include "json_ports/json_command.h"
#include "scene/scene.h"
#include "vyr_order_adapter.h"
#include "utils/json_reader.h"

namespace {

using nlohmann::json;

const char* const kFunction = "VyrOrderAdapter::TCP_API_Config";
const char* const kTag = "API_Config: ";
const char* const kUploadScene = "uploadScene";
const char* const kDownloadScene = "downloadScene";

}  // namespace

void VyrOrderAdapter::TCP_API_Config(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                     std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server) {
  const size_t regionLength = header->reserved;
  const uint32_t announced = header->length;
  vyr::TcpRequest reply(kFunction, "config", body, std::move(connection), std::move(header), std::move(server));
  QLM_PARAM_LOG(debug, kFunction, qlm::formatLogArgs(kTag, body.size(), regionLength));
  try {
    if (regionLength > 0) {
      QLM_PARAM_LOG(debug, kFunction, qlm::formatLogArgs(kTag, body.size(), announced, regionLength));
      // A region longer than the body holds no complete command.
      if (regionLength > body.size()) {
        reply.error(vyr::kNoCommandCode, vyr::kNoCommandText);
        return;
      }
      QLM_PARAM_LOG(debug, kFunction,
                    qlm::utils::json::logPrefix(std::string_view(reinterpret_cast<const char*>(body.data()), regionLength)));
      const json request = vyr::parseCommandJson(body.data(), regionLength);
      std::string command;
      if (!vyr::readCommand(request, reply, command) || command != kUploadScene) return;
      std::vector<char> archive(body.begin() + regionLength, body.end());
      std::string error;
      // The store takes the archive over: the upload is held in the frame
      // and in the scene, no more.
      if (!qlm::scene::Scene::Instance()->set(std::move(archive), error, true)) {
        QLM_PARAM_LOG(error, kFunction, std::string("uploadScene refused: ") + error);
        reply.error(vyr::kSceneRefusedCode, vyr::kSceneRefusedText);
        return;
      }
      json answer = {{"command", command}};
      addUnsynchronisedRobots(answer);
      reply.json(answer);
      return;
    }
    if (body.empty()) return;
    const json request = vyr::parseCommandJson(body.data(), body.size());
    const auto command = request.is_object() ? request.find("command") : request.end();
    if (command == request.end() || !command->is_string() || *command != kDownloadScene) return;
    std::vector<char> archive;
    std::string error;
    if (!qlm::scene::Scene::Instance()->get(archive, error)) {
      QLM_PARAM_LOG(error, kFunction, std::string("downloadScene: ") + error);
      reply.error(vyr::kNoSceneCode, vyr::kNoSceneText);
      return;
    }
    reply.bytes(std::vector<uint8_t>(archive.begin(), archive.end()));
  } catch (const std::exception& e) {
    QLM_PARAM_LOG(error, kFunction, std::string("request refused: ") + e.what());
    reply.error(vyr::kNotJsonCode, e.what());
  }
}
