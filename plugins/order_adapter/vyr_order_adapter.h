// VyrOrderAdapter: the order-interface plug-in, the fleet server's door to
// outside systems. One object per process. Behind its servers it keeps
// caches that its own periodic threads refresh from the topics it
// subscribes (robot, dispatcher, order, door, lift and terminal status) and
// from the scene store: the site digests (scene, robot models, robot maps),
// the change record of every robot (model and maps that differ from the
// scene's), the robots' current areas and groups, and the bin locations.
//
// Threads: run() computes the site values once and starts the plug-in's
// threads, each detached, catching and logging whatever it throws: the
// HTTP server (http/: route table, handler frame, routes), and the loops
// that go on after a failed pass: the change monitor and the current-area
// loop, every 500 ms. The HTTP server's workers run the route handlers.
// The scene store's change signal refreshes the site values on the
// thread that changed the scene.
//
// Locks: every cache has its own lock, listed with it below. A function
// holds one of them at a time, except
//  - the robots-status refresh, which holds rebuildMutex_ (only rebuilds
//    take it) and takes the others one at a time inside it, the status
//    document's lock last, for the swap;
//  - the order list routes, which hold orderQueryMutex_ across the
//    throttle test, the cache and the storage query, and take the cache's
//    own lock inside it.
// Lock order: rebuildMutex_, robotsStatusMutex_ or orderQueryMutex_ first,
// then at most one other cache lock. No cache lock is held while a service, a topic
// call-back or the scene store runs; the storage query runs under
// orderQueryMutex_ (the storage takes only its own lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/signals2/connection.hpp>
#include <nlohmann/json.hpp>

#include "core/nplugin.h"
#include "core/param.h"
#include "http/query_cache.h"
#include "http/settings.h"
#include "json_ports/json_command_servers.h"
#include "plugin_threads.h"
#include "vyr/dispatcher_status.pb.h"
#include "vyr/robot_status.pb.h"
#include "vyr/scene.pb.h"

namespace httplib {
class ContentReader;
struct Request;
struct Response;
}  // namespace httplib

namespace vyr {
namespace http {
class Exchange;
class Server;
struct RouteInfo;
}  // namespace http
class ws_server;
}  // namespace vyr

namespace qlm {
struct ProtocolHeader;
namespace utils::network::tcp {
class NoltTCPServer;
class TCPSession;
}  // namespace utils::network::tcp
}  // namespace qlm

class VyrOrderAdapter : public qlm::NPluginInterface {
 public:
  // Robot id -> (archive entry name -> MD5 of the entry).
  using MapDigests = std::unordered_map<std::string, std::map<std::string, std::string>>;

  // Written into the robot information record at kProductVersionPointer.
  static constexpr const char* kProductVersion = "0.1.5.220407";
  static constexpr const char* kProductVersionPointer = "/PRODUCT_FULL_VERSION";
  // Period of the change monitor and of the current-area loop.
  static constexpr std::chrono::milliseconds kSitePeriod{500};

  // Registers the robot-protocol callbacks with the process's tcp_adapter;
  // the destructor removes them again.
  VyrOrderAdapter();
  // With the HTTP API's settings (tests shorten them).
  explicit VyrOrderAdapter(vyr::http::Settings http);
  ~VyrOrderAdapter() override;

  void loadFromConfigFile() override;
  void setSubscriberCallBack() override;
  void run() override;

  // ---- site digests and change monitor ----
  // Each update builds its table from the current scene without a lock and
  // replaces the member under the member's lock.
  void updateSceneMD5();
  void updateModelsMD5();
  void updateMapsMD5();
  void updateCurrentGroup();
  void updateBinLocationMap();
  // One pass of the change monitor: compares every reporting robot's
  // "model_md5" and "maps" with the scene's digests.
  void checkChanges();
  // One pass of the current-area loop: the areas whose maps match each
  // reporting robot's current map.
  void updateCurrentAreaPass();
  // Slot of the scene store's change signal: repeats the five updates.
  void sceneChangeCallback(qlm::protocol::vyr::Message_Scene_Changes changes);

  // Thread bodies: forever wait kSitePeriod, then run one pass.
  static void checkChangesLoop(VyrOrderAdapter* plugin);
  static void updateCurrentArea(VyrOrderAdapter* plugin);

  // Finds the first parameter `key` of the robot's status and sets
  // out[key] to its value parsed as JSON, or to the text itself when it is
  // not JSON. False when the robot reports no such parameter.
  static bool robotStatusParamToJson(const qlm::protocol::vyr::Message_RobotStatus& status, const std::string& key,
                                     nlohmann::json& out);

  // ---- bin details and robot lock check ----
  // The stored bins as the bin routes answer them: all bins
  // ({"is_all": true}), one bin area ({"is_group": true, "id": area}) or
  // one bin ({"id": name}); the empty text when there is nothing to answer.
  std::string getBinDetails(nlohmann::json request);
  // The dispatcher's "unlock" value for the robot: 0 when the dispatcher
  // holds it; 1 (with an error line) when the dispatcher does not list it.
  int32_t lockCheck(std::string robot);

  // ---- HTTP API: reply envelope ----
  // The compact envelope {"code","create_on","msg"}.
  static std::string makeCodeMessage(int32_t code, const std::string& msg);
  // The present moment as `create_on`: local "YYYY-MM-DD hh:mm:ss.mmmZ".
  static std::string makeCreateOnTime();
  // Writes an ApiReply: the envelope (code 0 "ok" when empty) merged over
  // `data` (an object, else {}), compact, "application/json".
  static void setJsonResponse(httplib::Response& response, nlohmann::json data, std::string envelope,
                              int32_t status);
  // The port the HTTP server is bound to; 0 until then.
  int httpPort() const;
  // The port the status push listens on; 0 until then and once it ended.
  uint16_t wsPort() const;

  // What a robot-checking route accepts in `vehicles` (http/order_commands.cpp).
  struct VehicleRule;
  // One page of a list route's query (http/order_queries.cpp).
  struct PageQuery;
  // A required text member of a container route and its refusal text.
  struct ContainerField {
    const char* key;
    const char* refusal;
  };

  // ---- robot-protocol requests (tcp/) ----
  using Session = qlm::utils::network::tcp::TCPSession;
  using TcpServer = qlm::utils::network::tcp::NoltTCPServer;
  // Names of the two callbacks in the tcp_adapter's tables.
  static constexpr const char* kStatusCallbackName = "VyrOrderAdapter.basic.info";
  static constexpr const char* kConfigCallbackName = "VyrOrderAdapter.basic.config";
  // The status port's requests: identity, model MD5, initialisation state,
  // maps, plug-in parameters, model and calibration files, map properties.
  void TCP_Adapter_Status(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                          std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server);
  // The configuration port's requests: set, save and reload parameters of
  // every plug-in, replace the robot model.
  void TCP_Adapter_Config(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                          std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server);

  // ---- JSON command ports (json_ports/) ----
  // Status queries ("orderDetails", "robotsStatus"), orders handed to the
  // dispatcher, scene upload and download.
  void TCP_API_Status(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                      std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server);
  void TCP_API_Order(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                     std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server);
  void TCP_API_Config(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                      std::shared_ptr<qlm::ProtocolHeader> header, std::shared_ptr<TcpServer> server);
  using ApiHandler = void (VyrOrderAdapter::*)(const std::vector<uint8_t>&, std::shared_ptr<Session>,
                                               std::shared_ptr<qlm::ProtocolHeader>, std::shared_ptr<TcpServer>);
  // Thread body: opens the server of one JSON command port, `handler` bound
  // to this object, and returns once it listens (or could not).
  static void tcpServerThread(VyrOrderAdapter* plugin, uint16_t port, ApiHandler handler);
  // Starts the three ports' threads (run()); the ports are those of the
  // port table.
  void startJsonPorts();

  // ---- robots-status document (robots_status.cpp) and its push (ws/) ----
  // Wait before the first rebuild after run().
  static constexpr std::chrono::milliseconds kRobotsStatusFirstDelay{2000};
  // Rebuilds the document and swaps it in.
  void updateRobotsStatus();
  // Thread body: waits kRobotsStatusFirstDelay, then rebuilds every
  // VyrHTTPProcessingDataFreq ms.
  static void robotsStatusLoop(VyrOrderAdapter* plugin);
  // The document's compact text ("null" before the first rebuild), written
  // once per rebuild and shared by every reader.
  std::shared_ptr<const std::string> robotsStatusText() const;
  // A copy of the document.
  nlohmann::json robotsStatus() const;
  // How long the last rebuild took to assemble the document, and how long it
  // then held the document's lock to swap it in.
  struct RobotsStatusTimes {
    std::chrono::nanoseconds build;
    std::chrono::nanoseconds locked;
  };
  RobotsStatusTimes robotsStatusTimes() const;
  // Thread body: the WebSocket server of the status push on
  // VyrWebSocketServerPort, until the object goes.
  static void wsServerThread(VyrOrderAdapter* plugin);
  // The push server's on-subscribe hook: from now on, every
  // VyrWSProcessingDataFreq ms, the connection gets the document.
  void onRobotsStatusSubscribe(std::weak_ptr<void> connection, vyr::ws_server* server);

  // ---- copies of the caches, each taken under its own lock ----
  std::string sceneMd5() const;
  std::unordered_map<std::string, std::string> modelsMd5() const;
  MapDigests mapsMd5() const;
  std::unordered_map<std::string, std::string> currentGroups() const;
  std::unordered_map<std::string, std::string> binLocations() const;
  std::unordered_map<std::string, nlohmann::json> currentAreas() const;
  std::unordered_map<std::string, nlohmann::json> changeRecords() const;
  std::string profilesDirectory() const;

 private:
  // Runs one pass of a loop; whatever it throws is logged, so the loop
  // goes on with the next pass.
  template <typename Pass>
  void runPass(const char* loop, Pass pass);
  // One robot's entry of the document.
  nlohmann::json robotEntry(const qlm::protocol::vyr::Message_RobotStatus& status,
                            const qlm::protocol::vyr::Message_RobotdispatcherStauts* dispatcher);
  // The robot's current order as the dispatcher's text parses (an empty
  // object when it does not), parsed again only when the text changed since
  // the last rebuild.
  const nlohmann::json& currentOrderOf(const std::string& robot, const std::string& text);
  // Ends the push server, if it runs, so its thread can return.
  void stopWsServer();

  // ---- HTTP API (http/) ----
  // Registers the routes on the server, in the route table's order.
  void HTTP_API();
  // Thread body: the routes, then bind and serve until the object goes.
  void httpServerThread();
  // Runs one route's handler in its frame.
  void serveRoute(const vyr::http::RouteInfo& route, void (VyrOrderAdapter::*run)(vyr::http::Exchange&),
                  const httplib::Request& request, httplib::Response& response,
                  const httplib::ContentReader* reader);
  // Hands a command text to the dispatcher's queue and replies code 0;
  // false (503 replied) when the dispatcher's service is not there.
  bool handToDispatcher(vyr::http::Exchange& ex, const std::string& command);
  // The lock check of every robot in `vehicles`; false when a refusal was
  // replied (400, 406).
  bool checkVehicles(vyr::http::Exchange& ex, const nlohmann::json& request, const VehicleRule& rule);
  void robotOrderCommand(vyr::http::Exchange& ex, const char* command, const VehicleRule& rule);
  void orderDetails(vyr::http::Exchange& ex, const char* service);
  bool readPage(vyr::http::Exchange& ex, bool plainText, PageQuery& query);
  bool readPageNumber(vyr::http::Exchange& ex, bool plainText, const std::string& name, const char* label,
                      int64_t max, int32_t& out);
  // The list routes' throttle and cache around one storage query.
  void throttledQuery(vyr::http::Exchange& ex, bool simple, const std::string& key,
                      const std::function<std::string()>& query);

  // Route handlers, one per row of the route table.
  void GetPing(vyr::http::Exchange& ex);
  void GetVersion(vyr::http::Exchange& ex);
  void PostPostest(vyr::http::Exchange& ex);
  void PostSetOrder(vyr::http::Exchange& ex);
  void GetOrderDetails(vyr::http::Exchange& ex);
  void GetOrderDetailsByExternalId(vyr::http::Exchange& ex);
  void GetOrders(vyr::http::Exchange& ex);
  void GetSimpleOrders(vyr::http::Exchange& ex);
  void PostAddBlocks(vyr::http::Exchange& ex);
  void PostMarkComplete(vyr::http::Exchange& ex);
  void PostTerminate(vyr::http::Exchange& ex);
  void PostManualFinished(vyr::http::Exchange& ex);
  void PostRedoFailedOrder(vyr::http::Exchange& ex);
  // Operators' routes (http/status_routes.cpp).
  void GetSimRobotStateTemplate(vyr::http::Exchange& ex);
  void PostUpdateSimRobotState(vyr::http::Exchange& ex);
  void PostAddDynamicObstacle(vyr::http::Exchange& ex);
  void PostRemoveDynamicObstacle(vyr::http::Exchange& ex);
  void PostGetProfiles(vyr::http::Exchange& ex);
  void PostClearAllErrors(vyr::http::Exchange& ex);
  void GetRobotsStatus(vyr::http::Exchange& ex);
  // The obstacle routes' frame: the body parsed and logged, its
  // `dynamic_obstacle` checked, then `change` called for each area in
  // ascending order with the obstacle lock held for that area; failures
  // answered in plain text.
  void changeObstacles(vyr::http::Exchange& ex,
                       const std::function<void(const std::string& area, const nlohmann::json& value)>& change);

  // ---- scene and robot link (http/scene_routes.cpp, http/robot_link_routes.cpp) ----
  void GetScene(vyr::http::Exchange& ex);
  void GetDownloadScene(vyr::http::Exchange& ex);
  void PostUploadScene(vyr::http::Exchange& ex);
  void PostRobotSmap(vyr::http::Exchange& ex);
  // /setParams, /saveParams, /reloadParams: the robot's lock and the
  // `body` (an array when `arrayBody`, else an object) checked, then the
  // robot link's service posted.
  void robotParams(vyr::http::Exchange& ex, const char* service, bool arrayBody);
  void PostSetParams(vyr::http::Exchange& ex);
  void PostSaveParams(vyr::http::Exchange& ex);
  void PostReloadParams(vyr::http::Exchange& ex);
  void PostSwitchMap(vyr::http::Exchange& ex);
  void PostSyncScene(vyr::http::Exchange& ex);
  // Posts the robot link's `service` (robot, argument) to the thread pool.
  void postRobotServiceTask(const std::string& service, const std::string& robot, const std::string& argument);
  // The robot link's "syncScene" for every robot of the latest robot
  // status, one after another (a pool task).
  void syncSceneAll();
  // Adds to a scene upload's reply, as "unsynchronised_robots", the robots
  // that the robot link could not bring in line with the scene just set
  // (it does so on the uploading thread); nothing when every robot followed
  // or no robot link is loaded.
  void addUnsynchronisedRobots(nlohmann::json& reply);

  // ---- robot commands, devices, block groups, bins and containers ----
  // A validating robot command: `vehicles` checked by `rule`, then queued.
  void robotCommand(vyr::http::Exchange& ex, const char* command, const VehicleRule& rule);
  // A forwarding robot command: queued unseen; failures in plain text.
  void forwardCommand(vyr::http::Exchange& ex, const char* command);
  void PostLock(vyr::http::Exchange& ex);
  void PostUnlock(vyr::http::Exchange& ex);
  void PostDispatchable(vyr::http::Exchange& ex);
  void PostReLocConfirm(vyr::http::Exchange& ex);
  void PostGotoSitePause(vyr::http::Exchange& ex);
  void PostGotoSiteResume(vyr::http::Exchange& ex);
  void PostClearRobotAllError(vyr::http::Exchange& ex);
  void PostPauseRobotsInBlock(vyr::http::Exchange& ex);
  void PostResumeRobotsInBlock(vyr::http::Exchange& ex);
  // /callDoor and /callLift: every entry checked, then each handed on.
  void callDevices(vyr::http::Exchange& ex, bool doors);
  // /disableDoor and /disableLift.
  void disableDevices(vyr::http::Exchange& ex, bool doors);
  // The block-group routes: the body to the dispatcher's service, its text back.
  void blockGroupCall(vyr::http::Exchange& ex, const char* service);
  void PostCallDoor(vyr::http::Exchange& ex);
  void PostCallLift(vyr::http::Exchange& ex);
  void PostDisableDoor(vyr::http::Exchange& ex);
  void PostDisableLift(vyr::http::Exchange& ex);
  void PostCallTerminal(vyr::http::Exchange& ex);
  void GetDevicesDetails(vyr::http::Exchange& ex);
  // The kinds of a "devices" list: split at every comma, empty pieces kept,
  // repeats dropped (first occurrences in their order).
  static std::vector<std::string> deviceKinds(const std::string& list);
  // Merges the latest status of each kind ("lifts", "doors", "terminals")
  // into `data`; false (400, 50002 replied) at the first other kind.
  bool mergeDeviceStatus(vyr::http::Exchange& ex, const std::vector<std::string>& kinds, nlohmann::json& data);
  // Bins (http/bin_routes.cpp): getBinDetails with its send and rcv lines.
  std::string askBinDetails(vyr::http::Exchange& ex, const nlohmann::json& request);
  // {"exist", "id", "valid"} and, for a bin location of the scene, "status"
  // {"point_name"}: read under the bin locations' lock.
  nlohmann::json binCheckEntry(const std::string& name) const;
  void GetBinDetails(vyr::http::Exchange& ex);
  void GetBinDetailsById(vyr::http::Exchange& ex);
  void PostBinCheck(vyr::http::Exchange& ex);
  // A container route: its required text members (the first missing or not
  // a text is refused with its message), the optional "desc" when
  // `takesDesc`, then the dispatcher's service with the texts in order.
  void containerCommand(vyr::http::Exchange& ex, const char* service, const std::vector<ContainerField>& fields,
                        bool takesDesc = false);
  void PostSetContainerGoods(vyr::http::Exchange& ex);
  void PostClearContainer(vyr::http::Exchange& ex);
  void PostClearAllContainersGoods(vyr::http::Exchange& ex);
  void PostClearGoods(vyr::http::Exchange& ex);
  void PostGetBlockGroup(vyr::http::Exchange& ex);
  void PostReleaseBlockGroup(vyr::http::Exchange& ex);
  void PostBlockGroupStatus(vyr::http::Exchange& ex);

  // Settings of the HTTP API; fixed at construction.
  const vyr::http::Settings httpSettings_;

  // Model digests (robot id -> MD5 of its model entry).
  mutable std::mutex modelsMd5Mutex_;  // guards modelsMd5_
  std::unordered_map<std::string, std::string> modelsMd5_;
  // Map digests (robot id -> entry name -> MD5).
  mutable std::mutex mapsMd5Mutex_;  // guards mapsMd5_
  MapDigests mapsMd5_;
  // Bin locations (bin location name -> point name).
  mutable std::shared_mutex binLocationsMutex_;  // guards binLocations_
  std::unordered_map<std::string, std::string> binLocations_;
  // Current areas (robot id -> JSON array of area names).
  mutable std::mutex currentAreasMutex_;  // guards currentAreas_
  std::unordered_map<std::string, nlohmann::json> currentAreas_;
  // Current groups (robot id -> robot group name).
  mutable std::mutex currentGroupsMutex_;  // guards currentGroups_
  std::unordered_map<std::string, std::string> currentGroups_;
  // Order-query throttle: the time of the last storage query of the list
  // routes (httpSettings_'s monotonic clock, from construction), and the
  // cache of query key -> result (bounded, with its own lock).
  std::mutex orderQueryMutex_;  // guards lastOrderQueryNs_; held across a list route's query
  int64_t lastOrderQueryNs_ = 0;
  vyr::http::QueryCache orderQueryCache_;

  qlm::MutableParam<uint32_t> VyrOrderReqMinInterval;

  // Robots-status document: null until the first refresh.
  mutable std::shared_mutex robotsStatusMutex_;  // guards robotsStatusCache_
  nlohmann::json robotsStatusCache_;
  // Its compact text, written with it; guarded by robotsStatusMutex_.
  std::shared_ptr<const std::string> robotsStatusText_ = std::make_shared<const std::string>("null");
  std::atomic<int64_t> robotsStatusBuildNs_{0};
  std::atomic<int64_t> robotsStatusLockedNs_{0};
  // Rebuilds run one at a time (the loop's, and a caller's of its own):
  // taken first, before any other lock of the rebuild.
  std::mutex rebuildMutex_;
  // The current orders of the robots the dispatcher listed, by robot, as
  // the last rebuild parsed them; the rebuild drops those of robots it did
  // not meet. Guarded by rebuildMutex_.
  struct ParsedOrder {
    std::string text;
    nlohmann::json value;
    uint64_t rebuild = 0;  // the last rebuild that met the robot
  };
  std::unordered_map<std::string, ParsedOrder> parsedOrders_;
  uint64_t rebuilds_ = 0;
  // Change records (robot id -> {"model": bool, "maps": [names]}).
  mutable std::shared_mutex changeRecordsMutex_;  // guards changeRecords_
  std::unordered_map<std::string, nlohmann::json> changeRecords_;

  // The HTTP server of the order API (its own locking).
  std::unique_ptr<vyr::http::Server> httpServer_;

  qlm::MutableParam<uint32_t> VyrHTTPServerPort;
  qlm::MutableParam<uint32_t> VyrHTTPProcessingDataFreq;
  qlm::MutableParam<uint16_t> VyrWebSocketServerPort;
  qlm::MutableParam<uint32_t> VyrWSProcessingDataFreq;

  // Scene digest: MD5 of the scene file "vyr.scene".
  mutable std::shared_mutex sceneMd5Mutex_;  // guards sceneMd5_
  std::string sceneMd5_;

  qlm::MutableParam<bool> RegardEmergencyAsError;
  qlm::MutableParam<std::string> VyrCoreNote;

  // Dynamic obstacles (area name -> the area's obstacle list).
  mutable std::shared_mutex dynamicObstaclesMutex_;  // guards dynamicObstacles_
  std::map<std::string, nlohmann::json> dynamicObstacles_;

  // Profiles directory and profile file extension.
  mutable std::shared_mutex profilesMutex_;  // guards profilesDirectory_, profileExtension_
  std::string profilesDirectory_;
  std::string profileExtension_;

  // The running push server, so that the destructor can end it.
  mutable std::mutex wsServerMutex_;  // guards wsServer_ and wsStopping_
  std::shared_ptr<vyr::ws_server> wsServer_;
  bool wsStopping_ = false;

  // The connection of sceneChangeCallback to the scene store.
  boost::signals2::connection sceneConnection_;
  // The servers of the JSON command ports, closed by the destructor.
  vyr::JsonCommandServers jsonServers_;
  // Tasks of the robot link routes on the process-wide pool; stopped by
  // the destructor before anything they use goes.
  vyr::PoolTasks poolTasks_;
  // The plug-in's detached threads; declared last so they end first.
  vyr::PluginThreads threads_;
};
