// The pieces the robots-status document is built from, shared with the other
// JSON replies of the order interface: a robot's parameters as JSON, key
// copies that leave null for what a robot does not report, the two forms of
// an error list, rounding, message conversion and the compact text every
// reader sends. VyrOrderAdapter::updateRobotsStatus (robots_status.cpp)
// assembles the document from them.
#pragma once

#include <string>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "vyr/robot_status.pb.h"

namespace vyr {

// out[key] = each parameter's value parsed as JSON, or the text itself when
// it is not JSON; a later parameter with the same key wins.
void robotParamsToJson(const qlm::protocol::vyr::Message_RobotStatus& status, nlohmann::json& out);

// to[key] = a copy of from[key] when that is present and not null, else
// null (the key is always created in `to`; `from` is left as it is).
void copyJsonKey(const nlohmann::json& from, const std::string& key, nlohmann::json& to);

// The alarm form of an error list: per element {"desc", "times", "code",
// "timestamp"}, "code" read from the element's one decimal key. A list that
// is not an array gives an empty array; an element that is not an object
// and keys that are not decimal are skipped; a "desc" that is not text
// reads as "", a "times" that is not a non-negative number as 0.
nlohmann::json errorListToJson(const nlohmann::json& list);

// target["fatals"], ["errors"], ["warnings"], ["notices"]: the process's
// own raised conditions in error-list form ({"<code>": raised at, whole
// seconds since 1970, "desc": text, "times": count}), ascending by code.
void errorCodesToJson(nlohmann::json& target);

// Digital inputs or outputs as [{"id": node id, "status": on}, ...], in
// the robot's order.
nlohmann::json ioNodes(const google::protobuf::RepeatedPtrField<qlm::protocol::Message_IONode>& nodes);

// The pose, stations, confidence, speeds and battery level both robot
// reports carry, rounded as they are shown.
void poseAndMotionToJson(const qlm::protocol::vyr::Message_RobotStatus& s, const nlohmann::json& params,
                         nlohmann::json& report);

// v rounded to `decimals` places, halves away from zero; v itself when
// `decimals` is outside -37..37.
double roundTo(double v, int decimals);

// The message as JSON: compact, every primitive field printed, enums as
// numbers, field names as declared. An empty object when it cannot be
// converted.
nlohmann::json messageToJson(const google::protobuf::Message& message);
// The same by the protobuf JSON printer and the JSON parser: what
// messageToJson does with the messages its direct walk declines.
nlohmann::json printedMessageJson(const google::protobuf::Message& message);

// Compact text of a document; bytes that are not valid UTF-8 become U+FFFD,
// so writing never fails on what a robot or a client sent.
std::string compactJson(const nlohmann::json& document);

}  // namespace vyr
