// vyr::real_robot: the robot link's object for one real robot of the site.
// It holds the robot's identity (vehicle id, IP address), its latest status,
// the measured delay of its status stream, the text of a vehicle-id
// mismatch, one connection per request port and the push connection.
//
// Every connection of a record is carried by one event loop of LinkIo,
// given to the record when it is built: the push stream is a chain of
// handlers on that loop (connect, recipe, one read per pushed message), and
// each request is a chain of its own, so a record costs no thread. A
// request port carries one request at a time; further requests wait in the
// port's line, in order.
//
// The plug-in keeps one record per real robot in its robot map, held by
// shared pointer; records are never copied. Commands reach the robot
// through sendRobotCMD (blocking, for threads that may wait) or
// sendRobotCMDAsync (a completion handler, for the command queues). One
// connection per request port is kept open between requests and checked
// without waiting before each one. Failures towards the robot are reported,
// not thrown: a false result, an empty answer, the process-wide error 53201
// and a log line.
//
// Locks and what they guard:
//   statusMutex     robotStatus and statusVersion (shared for readers)
//   errorMutex      errorMsg
//   delayMutex      networkDelay (shared for readers)
//   PortSlot::mutex the port's busy flag, its line of waiting requests and
//                   its idle connection
//   stopMutex       only the wait of the map polls' pauses
//   endMutex        streamEnded and requestsInFlight
// Lock order: errorMutex may be taken while statusMutex is held exclusively
// (the stream); no other operation holds two of these locks at once. No
// lock is held while code outside the record runs (completion handlers are
// called with none held).
//
// Map synchronisation (updateScene, switchMap) runs on its caller's thread,
// which waits for each request; it must not be a loop thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <nlohmann/json.hpp>

#include "asyn_client.h"
#include "link_connection.h"
#include "link_timings.h"
#include "robot_protocol.h"
#include "scene/scene.h"
#include "vyr/robot_status.pb.h"

namespace vyr {

class real_robot {
 public:
  // Process-wide error raised when a request to a robot fails on the network.
  static constexpr uint16_t kRequestFailedError = 53201;

  // Builds the record (status: uuid = vehicleId, connection_status 0 and the
  // parameter "ip") and starts its push stream on a loop of LinkIo.
  real_robot(std::string vehicleId, std::string ip, uint32_t pushInterval, LinkTimings timings = LinkTimings());
  // Stops the push stream and the requests in progress, waits until their
  // handlers are done, then drops every connection. The owner destroys the
  // record only when no other thread is inside it, and never on a loop
  // thread (see makeShared).
  ~real_robot();
  real_robot(const real_robot&) = delete;
  real_robot& operator=(const real_robot&) = delete;

  // Clears `running`, wakes the map polls' pauses, ends the push stream's
  // wait and marks the record retired. Owners call it on every record they drop before releasing any,
  // so the teardowns overlap; the destructor calls it too. Idempotent.
  void requestStop();
  // True once requestStop() has been called: long waits on this robot give up.
  bool retired() const { return !running.load(); }

  // Drops the five request-port connections (the push connection stays).
  // A port whose mutex is held by an exchange in progress is skipped and its
  // line says "busy": that exchange closes its own connection if it fails,
  // and this call never waits behind a robot.
  void clearConnections();

  // One request on the port named in `cmd` and the robot's answer: true
  // when an answer came. A network failure gives false, `answer` = {},
  // error 53201 and a log line; an unknown port gives false and leaves
  // `answer` alone. Never raises.
  bool sendRobotCMD(qlm::protocol::vyr::Message_RobotCMD cmd, nlohmann::json& answer);
  // The same without waiting: `done` is called once, on a loop thread (or
  // on the caller's for an unknown port), with the result and the answer
  // (null for an unknown port, whose caller's answer stays as it was).
  using Answered = std::function<void(bool sent, const nlohmann::json* answer)>;
  void sendRobotCMDAsync(qlm::protocol::vyr::Message_RobotCMD cmd, Answered done);

  // A record owned by a shared pointer whose last release on a loop thread
  // hands the teardown to a thread of its own (a record waits for its
  // handlers, which run on the loops).
  static std::shared_ptr<real_robot> makeShared(std::string vehicleId, std::string ip, uint32_t pushInterval,
                                                LinkTimings timings = LinkTimings());
  // Requests 4100, 4101 and 4102 on port 19207 with `json` as body, sent as
  // given; the answer shows only in the log.
  void setParams(std::string json);
  void saveParams(std::string json);
  void reloadParams(std::string json);

  // Copies the status parameter `key` into target[key]: its text parsed as
  // JSON, or the text itself as a JSON string when it is not JSON. False,
  // and target unchanged, when the status has no such parameter.
  static bool statusParamToJson(const qlm::protocol::vyr::Message_RobotStatus& status, const std::string& key,
                                nlohmann::json& target);

  // Brings the robot's maps in line with `scene` (the scene store's current
  // archive, taken once by the caller): every file of the robot's folder
  // "robots/<id>/maps/" that the robot does not report, or reports with
  // another MD5, is uploaded; when the map in use was changed the robot is
  // made to load it again, and the call waits until it has loaded it and
  // found its position. Blocks for as long as the robot takes. Stops at the
  // first changed map whose upload, switch or confirmation fails on the
  // network, or when the record is retired while it waits. Never raises:
  // what cannot be read is logged and ends the call. True when the robot
  // took every file it needed and, after a switch, finished loading.
  bool updateScene(std::shared_ptr<const qlm::scene::Scene::Archive> scene);
  // Makes the robot load the map `mapName` and waits as updateScene does;
  // ends at once when the robot refuses the switch. Never raises.
  void switchMap(std::string mapName);

  qlm::protocol::vyr::Message_RobotStatus getRobotStatus() const;
  // The status as it stands, shared, and its version (raised by every
  // change), for readers that copy it only when it changed.
  std::shared_ptr<const qlm::protocol::vyr::Message_RobotStatus> statusSnapshot(uint64_t& version) const;
  int32_t getNetworkDelay() const;
  std::string getIP() const { return ip; }
  std::string getErrorMsg() const;

  // Writes header and body as one buffer in one write; the header's
  // `length` becomes the body's byte count. A failed write is the client's
  // system error (the client is then closed).
  static void sendJson(const boost::shared_ptr<network::asyn_client>& client, const ProtocolHeader& header,
                       const std::string& body, std::chrono::milliseconds timeout);

  // Reads one message and returns its body parsed as JSON. The header and
  // the body are each read under their own deadline, so a message may take
  // twice the time-out; no header field but `length` is looked at.
  // Raises:
  //  - the client's system error when a read fails or times out (the client
  //    is closed; nothing of the message is returned);
  //  - a system error "vyr core --> qlm frame too long" (message_size) when
  //    `length` exceeds kMaxFrameBody, after closing the client and before
  //    allocating anything;
  //  - BadFrameError when the body is empty, not JSON or nested deeper than
  //    kMaxJsonDepth; the frame has been read whole, so the connection stays
  //    open and the next message reads.
  static nlohmann::json receiveJson(const boost::shared_ptr<network::asyn_client>& client,
                                    std::chrono::milliseconds timeout);
  // A message body parsed as JSON; BadFrameError as receiveJson raises it.
  static nlohmann::json parseBody(const std::string& body);
  // The same for a body whose nesting depth, counted up to kMaxJsonDepth + 1
  // (qlm::utils::json::nestingDepth), the caller already has.
  static nlohmann::json parseBody(const std::string& body, size_t depth);

 private:
  // One request port: its idle connection, the line of requests waiting
  // for it and the base of its log numbers ((port - 19200) * 10).
  struct PortSlot {
    PortSlot(uint16_t p, int n) : port(p), logNumber(n) {}
    const uint16_t port;
    const int logNumber;
    std::mutex mutex;  // guards the three below
    bool busy = false;  // a request is on the port
    std::deque<std::function<void()>> waiting;  // requests to start, in order
    std::shared_ptr<network::link_connection> connection;  // the exchange's while busy
  };
  // The slot of a request port; nullptr for any other port.
  PortSlot* slotOf(uint16_t port);
  // One request in progress (real_robot_request.cpp).
  struct Request;
  using RequestPtr = std::shared_ptr<Request>;

  // What the push stream keeps between messages; loop only.
  struct PushStream {
    int failures = 0;       // consecutive failed connection attempts and reads
    bool mismatch = false;  // errorMsg holds a vehicle-id mismatch written here
    std::chrono::steady_clock::time_point attemptStart;  // of the connection attempt
    std::string missingSaid;  // the map fields the robot left out, as last said
    // The push socket's own end, as the connection lines name it; taken
    // once per connection.
    int32_t localHandle = 0;
    std::string localAddress;
    uint16_t localPort = 0;
    // The status the stream last published, and the one before it, kept
    // for the next push to reuse once no reader holds it.
    std::shared_ptr<qlm::protocol::vyr::Message_RobotStatus> shown, spare;
  };
  // The stream's connection and pause timer, shared with its handlers.
  struct StreamIo {
    explicit StreamIo(boost::asio::io_context& loop);
    std::shared_ptr<network::link_connection> connection;
    boost::asio::steady_timer pause;
  };

  // The push stream (real_robot_stream.cpp): a chain of steps on the loop.
  // Each step runs through streamStep, which ends the chain once the record
  // is stopped and turns whatever escapes a step into a failed attempt.
  void streamStep(const std::function<void()>& step);
  void pauseStream(std::chrono::milliseconds duration, std::function<void()> next);
  void endStream();
  // Connects the push port and sends the recipe; a failure is logged and
  // counted after the rest of the retry period.
  void connectPushPort();
  // A failed connection attempt or recipe: the rest of the retry period,
  // the two lines, the count, the next attempt.
  void pushAttemptFailed(const boost::system::system_error& e);
  // Reads one pushed message and rebuilds the status from it; a failed read
  // is logged and counted and drops the request-port connections.
  void readPushMessage();
  // Uses one pushed message read in `delay` ms.
  void usePushMessage(const std::string& body, int32_t delay);
  // The push recipe and its reply, both logged. A reply that is not JSON is
  // logged and let go.
  void sendRecipe();
  // The recipe's field names, in the order the recipe lists them.
  void initIncludedFields();
  // The status of a robot not connected: uuid, connection_status 0, "ip".
  void resetStatus();
  // Replaces the status by the one `internal` describes, with the record's
  // uuid, connection_status 1, "ip" and the recipe fields of `message`;
  // `depth` is the nesting depth of the pushed message.
  void rebuildStatus(const nlohmann::json& message, const nlohmann::json& internal, size_t depth);
  // Sets or clears the vehicle-id mismatch text; caller holds statusMutex.
  void checkVehicleId(const nlohmann::json& message);
  // Says once when the robot leaves "maps" or "model_md5" out of its
  // status (a robot without maps holds none), and again only when that
  // changes.
  void checkMapFields(const nlohmann::json& message);
  // The two error lines of a failed connection attempt or read.
  void logPushFailure(const std::exception& e);
  // How long a pushed message is awaited.
  std::chrono::milliseconds pushReadTimeout() const;
  // Waits `duration`, or less when the record is stopped; true while the
  // record still runs.
  bool pauseWhileRunning(std::chrono::milliseconds duration);
  void requestParams(uint32_t code, std::string json);

  // Request steps (real_robot_request.cpp), all on the loop but the first.
  void acquirePort(PortSlot& slot, std::function<void()> start);
  void startExchange(const RequestPtr& request);
  std::shared_ptr<network::link_connection> probe(const RequestPtr& request);
  void reconnect(const RequestPtr& request);
  void exchange(const RequestPtr& request, const std::shared_ptr<network::link_connection>& connection);
  // Runs a step; a network failure escaping it fails the request, anything
  // else drops the port's connection and ends it as an unexpected failure.
  void requestStep(const RequestPtr& request, const std::function<void()>& step);
  void failRequest(const RequestPtr& request, const boost::system::system_error& e);
  void finishRequest(const RequestPtr& request, bool sent, const nlohmann::json* answer);
  void endRequest();

  // Map synchronisation steps (real_robot_maps.cpp).
  // How a switch request went.
  enum class MapSwitch { Accepted, Refused, NotSent };
  // How a wait for the map load and relocalisation ended.
  enum class MapWait { Finished, ConfirmNotSent, TimedOut, Removed };
  // The robot's maps from the status parameter "maps": archive entry name
  // (folder + reported name) -> reported MD5, the first report of a name
  // winning. Malformed reports are logged and left out.
  std::map<std::string, std::string> reportedMaps(const qlm::protocol::vyr::Message_RobotStatus& status,
                                                  const std::string& folder) const;
  // The switch request (2022 on 19205) to `mapName`, logged under `tag`.
  MapSwitch requestMapSwitch(const std::string& mapName, const std::string& tag);
  // Polls the map load status, then the relocalisation status, a poll
  // period apart, until a final status, the time bound or the record's
  // retirement; confirms the position when the robot asks for it. The
  // confirmation's answer is logged when `logConfirmAnswer`.
  MapWait waitForMapLoad(const std::string& tag, bool logConfirmAnswer);
  // One status request after the poll pause, its answer in `answer` (empty
  // when the request failed); false, with nothing sent, when the record was
  // retired during the pause.
  bool pollStatus(uint32_t code, nlohmann::json& answer);
  // A request of the map synchronisation to this robot.
  qlm::protocol::vyr::Message_RobotCMD mapCommand(uint16_t port, uint32_t code, std::string body) const;

  nlohmann::json includedFields;  // push recipe fields; written before the stream starts
  std::shared_ptr<const qlm::protocol::vyr::Message_RobotStatus> robotStatus;
  uint64_t statusVersion = 0;
  mutable boost::shared_mutex statusMutex;
  std::string errorMsg;
  mutable boost::mutex errorMutex;
  int32_t networkDelay = 0;
  mutable boost::shared_mutex delayMutex;
  const std::string vehicleId;
  const std::string ip;
  const uint32_t pushInterval;
  const LinkTimings timings;
  std::atomic<bool> running{true};
  std::mutex stopMutex;
  std::condition_variable stopped;  // signalled by requestStop()
  PortSlot slots[5];
  boost::asio::io_context& loop;
  PushStream stream;                   // loop only
  std::shared_ptr<StreamIo> streamIo;  // set before the stream starts
  std::mutex endMutex;                 // guards the two below
  bool streamEnded = false;
  int requestsInFlight = 0;
  std::condition_variable ended;  // signalled when either of the two above changes
};

}  // namespace vyr
