// The lift-controller driver (see jbo.h).
#include "jbo.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lift_controller/lift_frame.h"
#include "utils/logger/logger.h"

namespace lc = qlm::liftctl;
using nlohmann::json;

namespace {


// The text value of `key`, when the reply holds it as a text.
std::optional<std::string> textOf(const json& body, const char* key) {
  // A value of another type, such as the number in "currentFloor": 2, counts as missing, so
  // get<std::string>() is not reached with a type it would throw on.
  const auto found = body.find(key);
  if (found == body.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

Tcp::Tcp(std::string name, uint16_t port, std::string ip) : name(std::move(name)), ip(std::move(ip)), port(port) {}

Tcp::~Tcp() = default;

bool Tcp::connect() {
  if (ip.empty() || port == 0 || retired_.load()) return false;
  std::lock_guard<std::mutex> lock(mutex);
  std::string reason;
  return link_.open(ip, port, reason) == qlm::net::TcpConnection::OpenResult::Ok;
}

void Tcp::close() {
  std::lock_guard<std::mutex> lock(mutex);
  link_.close();
}

void Tcp::retire() {
  // Set before the link closes, so a connect() that begins afterwards returns false instead of
  // opening it again.
  retired_ = true;
  close();
}

JBO::JBO(std::string name, uint16_t port, std::string ip, Publish publish, const LiftTiming& timing,
         AreaFloorTable floors)
    : Tcp(std::move(name), port, std::move(ip)),
      floors(std::move(floors)),
      publish_(std::move(publish)),
      calls_(timing.maxWaitingCalls,
             [](const std::string& why) { QLM_LOG_RAW(error, "lift controller call failed: " + why); }) {}

// Must run while publish_, floors and link_ still exist, because a queued exchange() uses them;
// ~Tcp() does not retire by itself.
JBO::~JBO() { retire(); }

void JBO::retire() {
  retired_ = true;
  // Called without holding `mutex`, since an exchange() already running on the queue needs that
  // mutex to finish.
  calls_.stop();
  Tcp::retire();
}

int JBO::senddata(const std::string& liftName, const std::string& target, int mode) {
  uint16_t instruction = 0;
  json body = {{"liftID", liftName}};
  switch (mode) {
    case kGoToFloor:
      instruction = lc::kGoToFloor;
      body["destFloor"] = target;
      break;
    case kCloseDoor:
      instruction = lc::kCloseDoor;
      break;
    case kStatusQuery:
      instruction = lc::kStatusQuery;
      break;
    default:
      return -1;
  }
  // Keys in sorted order ("destFloor" first), as the controller expects.
  const std::string text = body.dump();
  // The limit counts the whole JSON text: {"liftID":"L1"} is 15 bytes, while a lift name of 90
  // letters gives 103 and is refused before anything is sent.
  if (text.size() > kMaxBody) {
    QLM_LOG_RAW(info, "pkg_info.PkgLen = " + std::to_string(text.size()));
    return -1;
  }
  const std::vector<uint8_t> frame = lc::buildFrame(instruction, text);
  QLM_LOG_RAW(info, " pkg_info.Message = " + std::to_string(lc::kStartByte));
  QLM_LOG_RAW(info, "pkg_info.SerialNumber = 0");
  QLM_LOG_RAW(info, "pkg_info.InstructionNumber = " + std::to_string(instruction));
  QLM_LOG_RAW(info, "pkg_info.PkgLen = " + std::to_string(text.size()));
  QLM_LOG_RAW(info, "pkg_info.PkgBdy = " + text);
  if (link_.sendAll(frame.data(), frame.size()) < 0) {
    // The connection closed itself: the worker connects it again.
    QLM_LOG_RAW(info, "send error");
    return -1;
  }
  QLM_LOG_RAW(info, "send ok");
  return static_cast<int>(frame.size());
}

int JBO::recvdata(std::optional<Status>& status) {
  lc::Reply reply;
  const lc::Receive got = lc::receiveReply(link_, kMaxBody, reply);
  if (got == lc::Receive::HeadFailed || got == lc::Receive::BodyFailed) {
    QLM_LOG_RAW(info, "recv error");
    return -1;
  }
  QLM_LOG_RAW(info, "pkglen = " + std::to_string(reply.head.length));
  if (got == lc::Receive::TooLong) {
    // Its body would be taken for the start of the next reply.
    link_.close();
    return -1;
  }
  const std::string text = reply.text();
  // An empty or broken body leaves this empty object in place, and valid JSON of another kind,
  // such as an array, is replaced by one below. Both end in the last branch: logged, no status,
  // but still counted as read, because the frame was taken off the link whole.
  json body = json::object();
  try {
    body = json::parse(text);
  } catch (const std::exception& e) {
    QLM_LOG_RAW(info, std::string("reply body is no JSON: ") + e.what());
  }
  if (!body.is_object()) body = json::object();
  const auto floor = textOf(body, "currentFloor");
  const auto door = textOf(body, "doorStatus");
  // liftID only has to be present; its value is logged but not compared, and the status goes out
  // under the driver's own name. Without a text floor and door, `status` stays untouched.
  if (body.contains("liftID") && floor && door) {
    QLM_LOG_RAW(info, "jsonvalue[\"liftID\"] = " + body["liftID"].dump());
    QLM_LOG_RAW(info, "jsonvalue[\"currentFloor\"] = " + *floor);
    QLM_LOG_RAW(info, "jsonvalue[\"doorStatus\"] = " + *door);
    Status message;
    auto* lift = message.add_lifts();
    lift->set_name(name);
    lift->set_available(true);
    // The dispatcher reads the area the lift stands at, and a lift standing
    // open as ready, as the device proxy reports a controller lift.
    lift->set_lift_current_area(floors.areaOrFloor(*floor));
    lift->set_connection_status(1);
    lift->set_doorstatus(*door);
    lift->set_lift_state(*door == kDoorOpen ? kReady : 0);
    status = std::move(message);
  } else if (body.contains("msg")) {
    QLM_LOG_RAW(info, "jsonvalue[\"msg\"] = " + body["msg"].dump());
  } else {
    QLM_LOG_RAW(info, "pkg_info.PkgBdy = " + text);
    QLM_LOG_RAW(info, "recv error");
  }
  return static_cast<int>(lc::kHeadBytes + reply.head.length);
}

bool JBO::exchange(const std::string& target, int mode) {
  std::optional<Status> status;
  {
    // One lock spans the send and the read, so no other exchange() can slip in and take this
    // reply. It ends before publish_, so a slow receiver does not hold up connect(), close() or
    // the next request.
    std::lock_guard<std::mutex> lock(mutex);
    if (senddata(name, target, mode) < 0) return false;
    // The result is dropped on purpose of the contract: a failed read leaves `status` empty, and
    // the request still counts as sent.
    recvdata(status);
  }
  if (status) publish_(*status);
  return true;
}

bool JBO::postCall(const std::string& target, int mode) {
  // `target` is captured by copy because the call may run after the caller's string is gone. The
  // result of exchange() is not passed on, so true here means queued, not sent.
  return calls_.post([this, target, mode] {
    QLM_LOG_RAW(info, "senddata in");
    exchange(target, mode);
  });
}
