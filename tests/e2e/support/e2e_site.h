// End-to-end test support: the real qlm with its default start scripts and
// every built plug-in, running simulated robots on the demo site in a
// temporary install tree, and the clients a test drives it with.
//
//   e2e::Site site;                       // tree, user data, free ports, Speed 5
//   site.start();                         // qlm --simulation=true
//   ASSERT_TRUE(site.waitReady()) << site.output();
//   e2e::postOrder(site, order);          // POST /setOrder
//   e2e::waitForState(site, "o1", "FINISHED");
//   site.stop();                          // SIGTERM; site.kill() for SIGKILL
//   site.start();                         // again, on the same user data
//
// Everything a test reads from outside is checked by the test; the helpers
// answer null (JSON) or an empty optional when nothing usable came back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_process.h"
#include "support/temp_dir.h"

namespace order_test {
class WsClient;
}

namespace e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Polls `condition` every `period` until it holds or `timeout` passes; its
// last value. Deadlines are generous: a loaded two-core machine runs the
// whole fleet.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 120s,
             std::chrono::milliseconds period = 200ms);

struct SiteOptions {
  double simSpeed = 5.0;                // the simulated robots' Speed (m/s)
  std::string consoleSeverity = "info"; // lowest severity qlm writes to its output
  // Robot time (ms) a simulated robot lives through per simulator cycle of
  // 100 ms (UpdateIntervalMs): 500 runs the robots' clock five times as fast
  // as the wall clock. The simulated doors and lifts keep the same pace
  // (their SimulationTimeFactor). 0 keeps the simulator's default (100,
  // real time).
  int simUpdateIntervalMs = 0;
};

// One parameter row of robot.param as the parameter store keeps it.
struct ParamRow {
  std::string table;  // the plug-in's original name
  std::string key;
  std::string type;   // "uint32", "double", "string", ...
  std::string value;
};

// An install tree with the real qlm, the default start scripts and run-time
// files, every built plug-in, a user-data directory "ud", and robot.param
// seeded with free HTTP and WebSocket ports and the simulator's speed.
class Site {
 public:
  explicit Site(SiteOptions options = {});
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::string path(const std::string& relative = "") const;
  std::string userData(const std::string& relative = "") const;
  std::string paramsFile() const { return userData("resources/params/robot.param"); }
  std::string ordersFile() const { return userData("resources/db/orders.sqlite"); }
  uint16_t httpPort() const { return httpPort_; }
  uint16_t wsPort() const { return wsPort_; }
  const std::string& tcpPorts() const { return tcpPorts_; }

  // Writes rows into robot.param (a row already there is replaced). Meant for
  // a stopped qlm: the store reads its values at start.
  void storeParams(const std::vector<ParamRow>& rows) const;
  // The stored value of a row, empty when there is none.
  std::optional<std::string> storedParam(const std::string& table, const std::string& key) const;

  // Starts qlm --simulation=true on this tree's user data, with the order
  // interface's TCP ports moved to this site's free ones. Each start writes
  // its output to run<N>.out / run<N>.err. `extraArgs` are added.
  void start(const std::vector<std::string>& extraArgs = {});
  // Waits until the HTTP API answers and the dispatcher reports every
  // simulated robot dispatchable (`robots` of them).
  bool waitReady(std::chrono::milliseconds timeout = 180s, size_t robots = 6) const;
  // SIGTERM and wait; true when qlm ended with exit code 0.
  bool stop(std::chrono::milliseconds timeout = 60s);
  // SIGKILL and wait (a crash: nothing is shut down in order).
  void kill();
  bool running() const;
  // Standard output and error of the current (or last) run.
  std::string output() const;
  host_test::Child* process() const { return qlm_.get(); }
  int runs() const { return runs_; }

 private:
  SiteOptions options_;
  qlm_test::TempDir dir_;
  uint16_t httpPort_ = 0;
  uint16_t wsPort_ = 0;
  std::string tcpPorts_;
  std::unique_ptr<host_test::Child> qlm_;
  int runs_ = 0;
};

// --- HTTP API (cpp-httplib, one request per call) -------------------------

// The body of a reply parsed as JSON; null when there is no reply, the
// status is not 200 or the body is no JSON.
json getJson(const Site& site, const std::string& path);
json postJson(const Site& site, const std::string& path, const json& body);

// POST /setOrder; the reply (code 0 when the order was handed over).
json postOrder(const Site& site, const json& order);
// A robot order: one block per stop, with its bin task when one is given
// ("LM3" or "A-01:Load"); an empty `vehicle` leaves the choice of robot to
// the dispatcher.
json robotOrder(const std::string& id, const std::string& vehicle, const std::vector<std::string>& stops);
// GET /orderDetails/<id>; null when the request failed.
json orderDetails(const Site& site, const std::string& id);
// The state of an order as /orderDetails reports it, empty when unknown.
std::string orderState(const Site& site, const std::string& id);
// GET /robotsStatus[?devices=...].
json robotsStatus(const Site& site, const std::string& devices = "");
// POST /updateSimRobotState with `command`; the simulator's reply.
json updateSimRobotState(const Site& site, const json& command);

// Waits until /orderDetails reports `state` for the order; false on the
// deadline or when the order reaches another final state ("STOPPED",
// "FAILED") first. `seen` gets the last state read.
bool waitForState(const Site& site, const std::string& id, const std::string& state,
                  std::chrono::milliseconds timeout = 180s, std::string* seen = nullptr);

// The robot entry of `uuid` in a robots-status document; null when absent.
json robotEntry(const json& status, const std::string& uuid);
// The uuids of the robots in a robots-status document.
std::vector<std::string> robotNames(const json& status);
// The dispatcher's text of error `code` in a robots-status document's
// "errors" list (one "(robot:order:text)" per robot); empty when not raised.
std::string raisedErrorText(const json& status, uint16_t code);
// The blocked texts (error 52106) per robot: the robot's own part of the
// error's text, for every robot of `robots` that is stopped.
std::map<std::string, std::string> blockedTexts(const json& status, const std::vector<std::string>& robots);

// --- orders.sqlite (read-only, SQLiteCpp) ---------------------------------

// One row of the "Order" or "SimpleOrder" table, column name -> value as
// text; empty when the file, the table or the row is missing.
std::map<std::string, std::string> orderRow(const Site& site, const std::string& id);
std::map<std::string, std::string> simpleOrderRow(const Site& site, const std::string& id);
// The rows of "Block" of one order, in block order of their ids.
std::vector<std::map<std::string, std::string>> blockRows(const Site& site, const std::string& orderId);

// --- WebSocket status push ------------------------------------------------

// One robot as one pushed /robotsStatus frame shows it.
struct RobotSample {
  std::string uuid;
  double x = 0;
  double y = 0;
  std::string map;      // basic_info.current_map
  std::string orderId;  // current_order.id, empty when none
  std::string orderState;
};
struct StatusFrame {
  std::chrono::steady_clock::time_point at;
  std::vector<RobotSample> robots;
};

// A WebSocket client on ws://127.0.0.1:<wsPort>/robotsStatus collecting
// every frame from its construction on.
class StatusStream {
 public:
  explicit StatusStream(const Site& site);
  ~StatusStream();
  StatusStream(const StatusStream&) = delete;
  StatusStream& operator=(const StatusStream&) = delete;

  bool opened() const;
  size_t count() const;
  // Every frame received so far, parsed (frames that do not parse are
  // counted in `unparsed`).
  std::vector<StatusFrame> frames() const;
  size_t unparsed() const;

 private:
  std::unique_ptr<order_test::WsClient> client_;
  mutable std::mutex mutex_;  // guards the parsed frames below
  mutable std::vector<StatusFrame> parsed_;
  mutable size_t consumed_ = 0;
  mutable size_t unparsed_ = 0;
};

// The samples of one robot over the frames, in order.
std::vector<RobotSample> track(const std::vector<StatusFrame>& frames, const std::string& uuid);
// The distance a robot covered over the samples (sum of steps).
double travelled(const std::vector<RobotSample>& samples);

}  // namespace e2e
