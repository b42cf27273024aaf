// The order interface's HTTP API: the route table, the server's thread,
// and the three routes that need nothing else (/ping, /version, /postest).
// A route is one row of the table; its handler gets the request inside the
// handler frame (http/exchange.h).
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "http/api_reply.h"
#include "http/exchange.h"
#include "http/server.h"
#include "scene/scene.h"
#include "vyr_order_adapter.h"
#include "utils/json_reader.h"

namespace {

using vyr::http::Exchange;
using vyr::http::RouteInfo;

// "/orderDetails/(.*)" -> "orderDetails".
std::string routeName(const std::string& path) {
  // The search starts at index 1 to step over the leading slash, so it finds the second slash, if
  // there is one.
  const size_t end = path.find('/', 1);
  // For "/orderDetails/(.*)" the second slash is at 13, so 12 characters from index 1 give
  // "orderDetails". For "/ping" there is none, and npos makes substr run to the end: "ping".
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

}  // namespace

// Turns each table row into two things: a handler registered with the server, and an entry in the
// limit lookup that the server consults by method and path. Both are built from kRoutes, so a new
// row is served and bounded without further edits. httpServerThread calls this before it binds the
// port, so no request can arrive while the routes are incomplete.
void VyrOrderAdapter::HTTP_API() {
  using Handler = void (VyrOrderAdapter::*)(Exchange&);
  // One row of the table. The rows are static and hold only literals, member pointers and sizes;
  // whatever a request needs later is copied out of them below.
  struct Route {
    // True registers the row for POST, false for GET. The same path under the other method is not
    // served by this row.
    bool post;
    const char* path;     // regular expression over the whole path
    const char* handler;  // the handler's name in the Function attribute of its lines
    // A member function pointer, so it needs an object to run on: serveRoute calls it on this
    // adapter.
    Handler run;
    const char* timingTag;  // "" when the route writes no timing line
    // Largest request body in bytes for this route. It goes both into the handler's RouteInfo and
    // into the limit lookup. Rows use kBody except /uploadScene, which takes a whole scene
    // archive.
    size_t maxBody;
  };
  constexpr size_t kBody = vyr::http::kMaxBody;
  // In the order the routes are matched.
  static const Route kRoutes[] = {
      {false, "/ping", "GetPing", &VyrOrderAdapter::GetPing, "", kBody},
      {false, "/robotsStatus", "GetRobotsStatus", &VyrOrderAdapter::GetRobotsStatus, "GetRobotsStatus", kBody},
      {false, "/version", "GetVersion", &VyrOrderAdapter::GetVersion, "", kBody},
      {false, "/scene", "GetScene", &VyrOrderAdapter::GetScene, "", kBody},
      {false, "/downloadScene", "GetDownloadScene", &VyrOrderAdapter::GetDownloadScene, "", kBody},
      {true, "/uploadScene", "PostUploadScene", &VyrOrderAdapter::PostUploadScene, "",
       static_cast<size_t>(qlm::scene::Scene::kMaxArchiveBytes)},
      {true, "/robotSmap", "PostRobotSmap", &VyrOrderAdapter::PostRobotSmap, "", kBody},
      {true, "/setParams", "PostSetParams", &VyrOrderAdapter::PostSetParams, "", kBody},
      {true, "/postest", "PostPostest", &VyrOrderAdapter::PostPostest, "", kBody},
      {true, "/saveParams", "PostSaveParams", &VyrOrderAdapter::PostSaveParams, "", kBody},
      {true, "/reloadParams", "PostReloadParams", &VyrOrderAdapter::PostReloadParams, "", kBody},
      {true, "/setOrder", "PostSetOrder", &VyrOrderAdapter::PostSetOrder, "", kBody},
      {false, "/orderDetails/(.*)", "GetOrderDetails", &VyrOrderAdapter::GetOrderDetails, "GetOrderDetails", kBody},
      {false, "/orderDetailsByExternalId/(.*)", "GetOrderDetailsByExternalId",
       &VyrOrderAdapter::GetOrderDetailsByExternalId, "GetOrderDetailsByExternalId", kBody},
      {false, "/orders", "GetOrders", &VyrOrderAdapter::GetOrders, "GetOrders", kBody},
      {false, "/simpleOrders", "GetSimpleOrders", &VyrOrderAdapter::GetSimpleOrders, "", kBody},
      {true, "/addBlocks", "PostAddBlocks", &VyrOrderAdapter::PostAddBlocks, "", kBody},
      {true, "/markComplete", "PostMarkComplete", &VyrOrderAdapter::PostMarkComplete, "", kBody},
      {true, "/terminate", "PostTerminate", &VyrOrderAdapter::PostTerminate, "PostTerminate", kBody},
      {true, "/manualFinished", "PostManualFinished", &VyrOrderAdapter::PostManualFinished, "PostManualFinished",
       kBody},
      {true, "/redoFailedOrder", "PostRedoFailedOrder", &VyrOrderAdapter::PostRedoFailedOrder, "", kBody},
      // Robot commands, devices, block groups, bins and containers.
      {true, "/lock", "PostLock", &VyrOrderAdapter::PostLock, "", kBody},
      {true, "/unlock", "PostUnlock", &VyrOrderAdapter::PostUnlock, "", kBody},
      {true, "/dispatchable", "PostDispatchable", &VyrOrderAdapter::PostDispatchable, "", kBody},
      {true, "/reLocConfirm", "PostReLocConfirm", &VyrOrderAdapter::PostReLocConfirm, "", kBody},
      {true, "/gotoSitePause", "PostGotoSitePause", &VyrOrderAdapter::PostGotoSitePause, "", kBody},
      {true, "/gotoSiteResume", "PostGotoSiteResume", &VyrOrderAdapter::PostGotoSiteResume, "", kBody},
      {true, "/clearRobotAllError", "PostClearRobotAllError", &VyrOrderAdapter::PostClearRobotAllError, "", kBody},
      {true, "/pauseRobotsInBlock", "PostPauseRobotsInBlock", &VyrOrderAdapter::PostPauseRobotsInBlock, "", kBody},
      {true, "/resumeRobotsInBlock", "PostResumeRobotsInBlock", &VyrOrderAdapter::PostResumeRobotsInBlock, "",
       kBody},
      {true, "/callDoor", "PostCallDoor", &VyrOrderAdapter::PostCallDoor, "", kBody},
      {true, "/callLift", "PostCallLift", &VyrOrderAdapter::PostCallLift, "", kBody},
      {true, "/disableDoor", "PostDisableDoor", &VyrOrderAdapter::PostDisableDoor, "", kBody},
      {true, "/disableLift", "PostDisableLift", &VyrOrderAdapter::PostDisableLift, "", kBody},
      {true, "/callTerminal", "PostCallTerminal", &VyrOrderAdapter::PostCallTerminal, "", kBody},
      {false, "/devicesDetails", "GetDevicesDetails", &VyrOrderAdapter::GetDevicesDetails, "", kBody},
      {false, "/binDetails/(.*)", "GetBinDetailsById", &VyrOrderAdapter::GetBinDetailsById, "GetBinDetails", kBody},
      {false, "/binDetails", "GetBinDetails", &VyrOrderAdapter::GetBinDetails, "GetBinDetails", kBody},
      {true, "/binCheck", "PostBinCheck", &VyrOrderAdapter::PostBinCheck, "PostBinCheck", kBody},
      {true, "/setContainerGoods", "PostSetContainerGoods", &VyrOrderAdapter::PostSetContainerGoods, "", kBody},
      {true, "/clearContainer", "PostClearContainer", &VyrOrderAdapter::PostClearContainer, "", kBody},
      {true, "/clearAllContainersGoods", "PostClearAllContainersGoods", &VyrOrderAdapter::PostClearAllContainersGoods,
       "", kBody},
      {true, "/clearGoods", "PostClearGoods", &VyrOrderAdapter::PostClearGoods, "", kBody},
      {true, "/getBlockGroup", "PostGetBlockGroup", &VyrOrderAdapter::PostGetBlockGroup, "", kBody},
      {true, "/releaseBlockGroup", "PostReleaseBlockGroup", &VyrOrderAdapter::PostReleaseBlockGroup, "", kBody},
      {true, "/blockGroupStatus", "PostBlockGroupStatus", &VyrOrderAdapter::PostBlockGroupStatus, "", kBody},
      // Operators' routes: simulator relays, dynamic obstacles, profiles, error table.
      {false, "/getSimRobotStateTemplate", "GetSimRobotStateTemplate", &VyrOrderAdapter::GetSimRobotStateTemplate, "",
       kBody},
      {true, "/updateSimRobotState", "PostUpdateSimRobotState", &VyrOrderAdapter::PostUpdateSimRobotState, "", kBody},
      {true, "/addDynamicObstacle", "PostAddDynamicObstacle", &VyrOrderAdapter::PostAddDynamicObstacle, "", kBody},
      {true, "/removeDynamicObstacle", "PostRemoveDynamicObstacle", &VyrOrderAdapter::PostRemoveDynamicObstacle, "",
       kBody},
      {true, "/getProfiles", "PostGetProfiles", &VyrOrderAdapter::PostGetProfiles, "", kBody},
      {true, "/syncScene", "PostSyncScene", &VyrOrderAdapter::PostSyncScene, "", kBody},
      {true, "/switchMap", "PostSwitchMap", &VyrOrderAdapter::PostSwitchMap, "", kBody},
      {true, "/clearAllErrors", "PostClearAllErrors", &VyrOrderAdapter::PostClearAllErrors, "", kBody},
  };

  // Grows to the largest maxBody in the table. The server has a single general payload limit, and
  // a smaller value there would cut off the route with the largest bodies.
  size_t largestBody = 0;
  for (const Route& route : kRoutes) {
    RouteInfo info;
    info.name = routeName(route.path);
    // Yields, for the /ping row, "VyrOrderAdapter::HTTP_API::GetPing::operator ()". Handlers get
    // this text from ex.function() for their log lines.
    info.function = std::string("VyrOrderAdapter::HTTP_API::") + route.handler + "::operator ()";
    info.timingTag = route.timingTag;
    info.maxBody = route.maxBody;
    largestBody = std::max(largestBody, route.maxBody);
    // Copied out so that the lambdas capture plain values, as they do with info, and depend on
    // nothing from this loop when a request comes.
    const Handler run = route.run;
    if (route.post) {
      // The overload with a ContentReader leaves the body unread when the handler starts. The
      // handler pulls it through the Exchange, which lets PostUploadScene read straight into its
      // own buffer.
      httpServer_->Post(route.path, [this, run, info](const httplib::Request& request, httplib::Response& response,
                                                      const httplib::ContentReader& reader) {
        serveRoute(info, run, request, response, &reader);
      });
    } else {
      httpServer_->Get(route.path, [this, run, info](const httplib::Request& request, httplib::Response& response) {
        // A null reader tells the Exchange that this route has no body to pull.
        serveRoute(info, run, request, response, nullptr);
      });
    }
  }
  // Bodies sent to paths that no route serves are bounded too.
  httpServer_->set_payload_max_length(largestBody);
  // A request no route serves is answered before its body is read.
  struct Match {
    bool post;
    std::regex path;
    size_t maxBody;
  };
  // Shared ownership keeps the compiled patterns alive after this function returns, and copies of
  // the callback share one vector instead of compiling or copying the expressions again.
  auto matches = std::make_shared<std::vector<Match>>();
  // Keeps the table's order, so the first match below is the same row that the server would pick.
  for (const Route& route : kRoutes) matches->push_back(Match{route.post, std::regex(route.path), route.maxBody});
  httpServer_->setRouteLimit([matches](const std::string& method, const std::string& path) -> std::optional<size_t> {
    const bool post = method == "POST";
    // HEAD is looked up among the GET rows because the library answers HEAD with the GET handlers.
    // Other methods have no rows at all, so they count as unserved.
    if (!post && method != "GET" && method != "HEAD") return std::nullopt;
    for (const Match& match : *matches) {
      // regex_match must cover the whole path: "/binDetails" does not match "/binDetails/7", which
      // falls to the "/binDetails/(.*)" row. A POST to "/ping" matches nothing, since that row is
      // a GET.
      if (match.post == post && std::regex_match(path, match.path)) return match.maxBody;
    }
    // An empty result means that no route serves the request, which differs from a limit of zero.
    return std::nullopt;
  });
}

// The outermost frame of every route. It builds one Exchange per request on the stack, so a
// handler must not keep a reference to it for work that goes on after it returns.
void VyrOrderAdapter::serveRoute(const RouteInfo& route, void (VyrOrderAdapter::*run)(Exchange&),
                                 const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader* reader) {
  try {
    // Built inside the try, so an exception from the constructor is answered with 500 as well.
    Exchange ex(route, httpSettings_, request, response, reader);
    (this->*run)(ex);
  } catch (const std::exception& e) {
    // Raised outside a guarded block: the library's answer to it.
    QLM_LOG_FN(error, route.function, route.name, "handler failed", e.what());
    response.status = 500;
  } catch (...) {
    // Something not derived from std::exception carries no text to log, but it still must not
    // escape into the server's thread.
    QLM_LOG_FN(error, route.function, route.name, "handler failed", "unknown exception");
    response.status = 500;
  }
}

// The order matters: routes first, then the port, then serving.
void VyrOrderAdapter::httpServerThread() {
  HTTP_API();
  // A configured port of 0 or more wins, so 0 is passed on as it is; a negative one means "not
  // set" and falls back to the VyrHTTPServerPort parameter.
  const int port = httpSettings_.port >= 0 ? httpSettings_.port : static_cast<int>(VyrHTTPServerPort.get());
  std::string error;
  if (!httpServer_->bind(port, error)) {
    // The plug-in goes on without its HTTP API.
    QLM_LOG(error, "http server", "cannot listen", httpSettings_.server.address + ":" + std::to_string(port), error);
    return;
  }
  httpServer_->serve();
}

// Asks the server instead of the settings, which may hold a negative port when the parameter
// decides.
int VyrOrderAdapter::httpPort() const { return httpServer_->port(); }

// ---- routes that need nothing else ----

void VyrOrderAdapter::GetPing(Exchange& ex) {
  ex.accessLine();
  ex.reply(nlohmann::json{{"product", "VyrCore"}, {"version", kProductVersion}});
}

void VyrOrderAdapter::GetVersion(Exchange& ex) { ex.replyText(200, kProductVersion); }

void VyrOrderAdapter::PostPostest(Exchange& ex) {
  ex.postJson([&](nlohmann::json& request) {
    // Logs the parsed request written out again in compact form, not the bytes received, and
    // passes it through logPrefix. Nothing else is done with it.
    QLM_LOG_FN_RAW(warning, ex.function(), qlm::utils::json::logPrefix(vyr::http::compact(request)));
    ex.reply();
  });
}
