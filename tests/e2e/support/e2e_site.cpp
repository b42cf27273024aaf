/*
 * Runs a real qlm process in a throwaway folder tree and gives tests a way to drive and observe
 * it. A Site builds the tree and writes its ports and simulator settings into the parameter
 * database before start() launches the process; waitReady() then polls until enough robots are
 * dispatchable. The free functions talk to the running site over HTTP or read its order database,
 * and report failure as null or empty values instead of throwing for an absent reply, so they can
 * be polled with waitFor. StatusStream collects the pushed status messages and parses them when
 * asked. The tree and the chosen ports outlive a stop, so a second start() meets the same user
 * data.
 */
#include "e2e/support/e2e_site.h"

#include <signal.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <httplib.h>

#include <cmath>
#include <exception>
#include <filesystem>
#include <thread>

#include "support/free_ports.h"
#include "support/ws_client.h"

namespace e2e {

namespace fs = std::filesystem;

// The clock is looked at only between calls of the condition, so a slow condition, such as an HTTP
// request that hangs, can stretch the wait beyond the timeout.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
             std::chrono::milliseconds period) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(period);
  }
  // One last check after the deadline: a condition that came true during the final sleep still
  // counts, and a timeout of zero still tests once.
  return condition();
}

namespace {

// The severity goes into both filters because a record has to pass the core and the sink. The
// format puts time, severity, plugin and function in adjoining brackets; the soak test searches
// the output for pieces such as "][warning][", so a change here must be matched there.
std::string logConfig(const std::string& severity) {
  return "[Core]\nFilter=\"%Severity% >= " + severity +
         "\"\n"
         "[Sinks.Console]\nDestination=ColorConsole\nFilter=\"%Severity% >= " +
         severity +
         "\"\n"
         "Format=\"[%TimeStamp(format=\\\"%H:%M:%S.%f\\\")%][%Severity%][%Plugin%][%Function%] %Message%\"\n"
         "AutoFlush=true\n";
}

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Quotes an SQL identifier, doubling inner quotes: a"b becomes "a""b". Table names need this
// because SQLite can bind values but not identifiers.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

Site::Site(SiteOptions options) : options_(std::move(options)) {
  const fs::path bin = QLM_TEST_BIN_DIR;
  const fs::path root = dir_.path();
  // A real copy of qlm: its program folder is the tree.
  fs::copy_file(bin / "qlm", root / "qlm");
  // The libraries are only linked, so the build folder has to stay in place while the site runs.
  // The items below are copied instead, and whatever a run changes in them stays in this tree.
  for (const auto& entry : fs::directory_iterator(bin)) {
    if (entry.path().extension() == ".so") fs::create_symlink(entry.path(), root / entry.path().filename());
  }
  for (const char* name : {"qlm.cfg", "qlm.error", "lua_scripts", "proto", "assets", "plugins"}) {
    if (fs::exists(bin / name)) fs::copy(bin / name, root / name, fs::copy_options::recursive);
  }
  host_test::writeText(path("log.cfg"), logConfig(options_.consoleSeverity));
  // Has to come before the first storeParams: SQLite can create a missing database file, but not a
  // missing folder.
  fs::create_directories(userData("resources/params"));

  // Chosen once per Site and not per start, so a restarted qlm uses the same ports that are stored
  // below and that the HTTP and WebSocket clients connect to.
  const auto ports = order_test::freePorts(2);
  httpPort_ = ports[0];
  wsPort_ = ports[1];
  tcpPorts_ = order_test::freeTcpPorts();
  char speed[64];
  // %.17g keeps a double exact and writes whole numbers short: 5.0 is stored as "5", the text the
  // site test compares with, where std::to_string would give "5.000000".
  std::snprintf(speed, sizeof speed, "%.17g", options_.simSpeed);
  storeParams({{"VyrOrderAdapter", "VyrHTTPServerPort", "uint32", std::to_string(httpPort_)},
               {"VyrOrderAdapter", "VyrWebSocketServerPort", "uint32", std::to_string(wsPort_)},
               {"VyrSimRobot", "Speed", "double", speed}});
  // Zero or less writes none of these rows. The factor keeps lift and door in step with the
  // robots: 500 ms of robot time per 100 ms cycle gives 500 / 100.0 = 5.
  if (options_.simUpdateIntervalMs > 0) {
    char factor[64];
    std::snprintf(factor, sizeof factor, "%.17g", options_.simUpdateIntervalMs / 100.0);
    storeParams({{"VyrSimRobot", "UpdateIntervalMs", "int32", std::to_string(options_.simUpdateIntervalMs)},
                 {"VyrSimLift", "SimulationTimeFactor", "double", factor},
                 {"VyrSimDoor", "SimulationTimeFactor", "double", factor}});
  }
}

// Kills without a graceful stop, so a test that leaves early through a failed ASSERT does not
// leave qlm running. The wait comes before the members, the folder among them, are destroyed.
Site::~Site() {
  if (qlm_ && qlm_->running()) {
    qlm_->signal(SIGKILL);
    qlm_->wait();
  }
}

std::string Site::path(const std::string& relative) const {
  return relative.empty() ? dir_.path() : dir_.path() + "/" + relative;
}

std::string Site::userData(const std::string& relative) const {
  return relative.empty() ? path("ud") : path("ud/" + relative);
}

// Can be called before a start and again later: the table is created if needed, and the UNIQUE key
// makes INSERT OR REPLACE overwrite an existing row, so the last value stored for a key wins.
// There is no enclosing transaction, so rows written before an exception stay. A locked database
// is retried for up to ten seconds.
void Site::storeParams(const std::vector<ParamRow>& rows) const {
  SQLite::Database db(paramsFile(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.setBusyTimeout(10000);
  for (const ParamRow& row : rows) {
    db.exec("CREATE TABLE IF NOT EXISTS " + quoted(row.table) +
            " (Key TEXT NOT NULL UNIQUE, Type TEXT NOT NULL, Value TEXT NOT NULL, Mutable BOOLEAN NOT NULL)");
    SQLite::Statement insert(db, "INSERT OR REPLACE INTO " + quoted(row.table) + " VALUES (?, ?, ?, 1)");
    insert.bind(1, row.key);
    insert.bind(2, row.type);
    insert.bind(3, row.value);
    insert.exec();
  }
}

// A missing file, table or key all give nullopt, as does any other database error. Opening
// read-only keeps a mere query from creating an empty database.
std::optional<std::string> Site::storedParam(const std::string& table, const std::string& key) const {
  try {
    SQLite::Database db(paramsFile(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);
    SQLite::Statement select(db, "SELECT Value FROM " + quoted(table) + " WHERE Key = ?");
    select.bind(1, key);
    if (select.executeStep()) return select.getColumn(0).getString();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// Refuses to replace a live process, since two instances would share ports and user data. The
// environment variable is set before the child is created because a child inherits the environment
// as it is at that moment.
void Site::start(const std::vector<std::string>& extraArgs) {
  if (qlm_ && qlm_->running()) throw std::logic_error("qlm of this site is still running");
  setenv(vyr::kTcpPortsVariable, tcpPorts_.c_str(), 1);
  std::vector<std::string> args{"--simulation=true", "--userDataDir=" + userData()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // A test program that is killed (a ctest time-out) takes its qlm with it:
  // setpriv sets the parent-death signal and then becomes qlm itself.
  std::string program = path("qlm");
  if (fs::exists(kSetpriv)) {
    // Goes in front of qlm's own arguments, giving: --pdeathsig KILL -- <tree>/qlm
    // --simulation=true and so on. The double dash ends setpriv's options, so the rest reaches qlm
    // untouched. Without setpriv on the machine qlm is started directly.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "--", program});
    program = kSetpriv;
  }
  // Counted up first, so the runs are named run1, run2 and so on, and each child gets a path of
  // its own.
  ++runs_;
  qlm_ = std::make_unique<host_test::Child>(program, args, path(), path("run" + std::to_string(runs_)));
}

// While the HTTP server is not up yet, robotsStatus returns null, which counts as not ready and is
// polled again. A process that has ended stops the polling at once, and the running() check after
// waitFor turns that early true into false.
bool Site::waitReady(std::chrono::milliseconds timeout, size_t robots) const {
  return waitFor(
      [&] {
        if (!running()) return true;  // no use waiting: the caller sees it is not running
        const json status = robotsStatus(*this);
        if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return false;
        size_t dispatchable = 0;
        for (const json& robot : status["report"]) {
          if (robot.value("dispatchable", false)) ++dispatchable;
        }
        return dispatchable >= robots;
      },
      timeout, 500ms) &&
         running();
}

// True only for an exit with code 0 within the timeout. On a time-out the process is killed and
// waited for before returning false, so start() can be called again either way.
bool Site::stop(std::chrono::milliseconds timeout) {
  if (!qlm_) return false;
  qlm_->signal(SIGTERM);
  if (!qlm_->wait(timeout)) {
    qlm_->signal(SIGKILL);
    qlm_->wait();
    return false;
  }
  return qlm_->exitedWith(0);
}

void Site::kill() {
  if (!qlm_) return;
  qlm_->signal(SIGKILL);
  qlm_->wait();
}

bool Site::running() const { return qlm_ && qlm_->running(); }

// Covers the latest run only, because start() replaces the process object. All of stdout comes
// before all of stderr, so the order of lines between the two is not the order in time.
std::string Site::output() const {
  if (!qlm_) return "";
  return qlm_->out() + qlm_->err();
}

// --- HTTP ------------------------------------------------------------------

namespace {

httplib::Client client(const Site& site) {
  httplib::Client c("127.0.0.1", site.httpPort());
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(30, 0);
  c.set_write_timeout(30, 0);
  return c;
}

// No connection, a status other than 200 and a body that is not JSON all become null. The parser
// is told not to throw and returns a discarded value instead, which is mapped to null here so that
// callers need a single is_object test.
json parsedReply(const httplib::Result& result) {
  if (!result || result->status != 200) return nullptr;
  json out = json::parse(result->body, nullptr, false);
  return out.is_discarded() ? json(nullptr) : out;
}

}  // namespace

json getJson(const Site& site, const std::string& path) {
  auto c = client(site);
  return parsedReply(c.Get(path.c_str()));
}

json postJson(const Site& site, const std::string& path, const json& body) {
  auto c = client(site);
  return parsedReply(c.Post(path.c_str(), body.dump(), "application/json"));
}

json postOrder(const Site& site, const json& order) { return postJson(site, "/setOrder", order); }

// Each stop is "place" or "place:task", split at the first colon. With id x, the stops A-01:Load
// and PP22 give block x-b1 at A-01 with binTask Load, and block x-b2 at PP22 without a binTask. An
// empty vehicle leaves that key out of the order.
json robotOrder(const std::string& id, const std::string& vehicle, const std::vector<std::string>& stops) {
  json blocks = json::array();
  for (size_t i = 0; i < stops.size(); ++i) {
    json block{{"blockId", id + "-b" + std::to_string(i + 1)}};
    const size_t colon = stops[i].find(':');
    block["location"] = stops[i].substr(0, colon);
    if (colon != std::string::npos) block["binTask"] = stops[i].substr(colon + 1);
    blocks.push_back(block);
  }
  json order{{"id", id}, {"complete", true}, {"blocks", blocks}};
  if (!vehicle.empty()) order["vehicle"] = vehicle;
  return order;
}

json orderDetails(const Site& site, const std::string& id) { return getJson(site, "/orderDetails/" + id); }

// An empty string means no state could be read, be it a failed request or a reply without one.
// Pollers should take it as no news and not as a state: the soak test keeps the last known state
// then.
std::string orderState(const Site& site, const std::string& id) {
  const json details = orderDetails(site, id);
  if (details.is_object() && details.contains("state") && details["state"].is_string()) {
    return details["state"].get<std::string>();
  }
  return "";
}

json robotsStatus(const Site& site, const std::string& devices) {
  return getJson(site, devices.empty() ? "/robotsStatus" : "/robotsStatus?devices=" + devices);
}

json updateSimRobotState(const Site& site, const json& command) {
  return postJson(site, "/updateSimRobotState", command);
}

// Gives up early when the order ends in another final state or qlm is gone: waiting for FINISHED
// returns false as soon as FAILED is read. The last state read goes to seen in both outcomes, for
// the failure message.
bool waitForState(const Site& site, const std::string& id, const std::string& state,
                  std::chrono::milliseconds timeout, std::string* seen) {
  std::string last;
  bool finalOther = false;
  waitFor(
      [&] {
        last = orderState(site, id);
        finalOther = last != state && (last == "STOPPED" || last == "FAILED" || last == "FINISHED");
        return last == state || finalOther || !site.running();
      },
      timeout, 300ms);
  if (seen) *seen = last;
  return last == state;
}

// Returns null for an unknown robot, and calling value() on null throws. Take the names from
// robotNames on the same status, as the soak test does, or test the result first.
json robotEntry(const json& status, const std::string& uuid) {
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return nullptr;
  for (const json& robot : status["report"]) {
    if (robot.is_object() && robot.value("uuid", "") == uuid) return robot;
  }
  return nullptr;
}

std::vector<std::string> robotNames(const json& status) {
  std::vector<std::string> out;
  if (!status.is_object() || !status.contains("report") || !status["report"].is_array()) return out;
  for (const json& robot : status["report"]) {
    if (robot.is_object() && robot.contains("uuid") && robot["uuid"].is_string()) {
      out.push_back(robot["uuid"].get<std::string>());
    }
  }
  return out;
}

// An error entry carries its code as a key, with the text beside it: {"52106": ..., "desc":
// "..."}. The first entry with the code wins; an empty string means it is not raised.
std::string raisedErrorText(const json& status, uint16_t code) {
  if (!status.is_object() || !status.contains("errors") || !status["errors"].is_array()) return "";
  const std::string key = std::to_string(code);
  for (const json& error : status["errors"]) {
    if (error.is_object() && error.contains(key) && error.contains("desc") && error["desc"].is_string()) {
      return error["desc"].get<std::string>();
    }
  }
  return "";
}

// Splits the one shared 52106 text into a text per robot. From (AMR-01:o1:waits)(AMR-02:o2:held)
// the parts start at 0 and 17; the first is cut to AMR-01:o1:waits, and what follows its second
// colon, waits, is stored for AMR-01. Robots that are not blocked have no entry.
std::map<std::string, std::string> blockedTexts(const json& status, const std::vector<std::string>& robots) {
  constexpr uint16_t kBlocked = 52106;
  const std::string text = raisedErrorText(status, kBlocked);
  // Where each robot's "(name:" part starts; a part runs to the next one.
  std::map<size_t, std::string> starts;
  for (const std::string& robot : robots) {
    const std::string head = "(" + robot + ":";
    // Only a bracket followed by a known name and a colon starts a part, so other brackets inside
    // a text do not split it. The map sorts the starts by position, whatever the order of the
    // names, so the next key is where a part ends.
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) starts[at] = robot;
  }
  std::map<std::string, std::string> out;
  for (auto it = starts.begin(); it != starts.end(); ++it) {
    const auto next = std::next(it);
    const size_t end = next == starts.end() ? text.size() : next->first;
    std::string part = text.substr(it->first + 1, end - it->first - 1);
    if (!part.empty() && part.back() == ')') part.pop_back();
    // "name:order:text": the text after the order id.
    const size_t first = part.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : part.find(':', first + 1);
    // A part with fewer than two colons is kept whole, name included. If a robot has several
    // parts, the last one stays.
    out[it->second] = second == std::string::npos ? part : part.substr(second + 1);
  }
  return out;
}

// --- orders.sqlite -----------------------------------------------------------

namespace {

// The statement must have exactly one placeholder, for the id. NULL columns read as empty strings,
// and an error midway drops the rows already read, so a caller gets the complete result or
// nothing.
std::vector<std::map<std::string, std::string>> rows(const Site& site, const std::string& sql,
                                                     const std::string& id) {
  std::vector<std::map<std::string, std::string>> out;
  try {
    SQLite::Database db(site.ordersFile(), SQLite::OPEN_READONLY);
    db.setBusyTimeout(10000);
    SQLite::Statement select(db, sql);
    select.bind(1, id);
    while (select.executeStep()) {
      std::map<std::string, std::string> row;
      for (int i = 0; i < select.getColumnCount(); ++i) {
        row[select.getColumnName(i)] = select.getColumn(i).isNull() ? "" : select.getColumn(i).getString();
      }
      out.push_back(std::move(row));
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

std::map<std::string, std::string> firstRow(std::vector<std::map<std::string, std::string>> found) {
  return found.empty() ? std::map<std::string, std::string>{} : std::move(found.front());
}

}  // namespace

std::map<std::string, std::string> orderRow(const Site& site, const std::string& id) {
  // The table name is quoted because ORDER is an SQL keyword.
  return firstRow(rows(site, "SELECT * FROM \"Order\" WHERE id = ?", id));
}

std::map<std::string, std::string> simpleOrderRow(const Site& site, const std::string& id) {
  return firstRow(rows(site, "SELECT * FROM \"SimpleOrder\" WHERE id = ?", id));
}

std::vector<std::map<std::string, std::string>> blockRows(const Site& site, const std::string& orderId) {
  return rows(site, "SELECT * FROM \"Block\" WHERE order_id = ? ORDER BY id", orderId);
}

// --- WebSocket -----------------------------------------------------------------

StatusStream::StatusStream(const Site& site)
    : client_(std::make_unique<order_test::WsClient>(site.wsPort(), "/robotsStatus")) {}

// Defined here, where ws_client.h is included, because unique_ptr needs the complete WsClient type
// to delete it.
StatusStream::~StatusStream() = default;

bool StatusStream::opened() const { return client_->opened(); }
size_t StatusStream::count() const { return client_->count(); }
size_t StatusStream::unparsed() const {
  // Parses what has arrived so the count is current. It has to run before the lock is taken:
  // frames() locks the same mutex, which is not recursive.
  frames();
  std::lock_guard<std::mutex> lock(mutex_);
  return unparsed_;
}

// Each message is parsed once: consumed_ remembers how far earlier calls got, and parsed_ keeps
// their results. Messages without a report array are counted as unparsed and skipped. The caller
// gets a copy made under the lock, so later calls do not change it.
std::vector<StatusFrame> StatusStream::frames() const {
  const auto raw = client_->frames();
  std::lock_guard<std::mutex> lock(mutex_);
  for (; consumed_ < raw.size(); ++consumed_) {
    const json document = json::parse(raw[consumed_].text, nullptr, false);
    if (!document.is_object() || !document.contains("report") || !document["report"].is_array()) {
      ++unparsed_;
      continue;
    }
    StatusFrame frame;
    frame.at = raw[consumed_].at;
    for (const json& robot : document["report"]) {
      if (!robot.is_object()) continue;
      RobotSample sample;
      sample.uuid = robot.value("uuid", "");
      // The default applies only when the key is missing; a key that is present but null comes
      // back as null, hence the is_object tests here and below. Fields that are absent or of
      // another type leave the sample's initial values.
      const json report = robot.value("qlm_report", json::object());
      if (report.is_object()) {
        if (report.contains("x") && report["x"].is_number()) sample.x = report["x"].get<double>();
        if (report.contains("y") && report["y"].is_number()) sample.y = report["y"].get<double>();
      }
      const json basic = robot.value("basic_info", json::object());
      if (basic.is_object() && basic.contains("current_map") && basic["current_map"].is_string()) {
        sample.map = basic["current_map"].get<std::string>();
      }
      const json order = robot.value("current_order", json::object());
      if (order.is_object()) {
        if (order.contains("id") && order["id"].is_string()) sample.orderId = order["id"].get<std::string>();
        if (order.contains("state") && order["state"].is_string()) sample.orderState = order["state"].get<std::string>();
      }
      frame.robots.push_back(std::move(sample));
    }
    parsed_.push_back(std::move(frame));
  }
  return parsed_;
}

std::vector<RobotSample> track(const std::vector<StatusFrame>& frames, const std::string& uuid) {
  std::vector<RobotSample> out;
  for (const StatusFrame& frame : frames) {
    for (const RobotSample& robot : frame.robots) {
      if (robot.uuid == uuid) out.push_back(robot);
    }
  }
  return out;
}

// Adds the straight lines between neighbouring samples, so they must be in time order and of one
// robot, as track() returns them. (0,0), (3,4), (3,0) gives 5 + 4 = 9; fewer than two samples give
// 0.
double travelled(const std::vector<RobotSample>& samples) {
  double sum = 0;
  for (size_t i = 1; i < samples.size(); ++i) {
    sum += std::hypot(samples[i].x - samples[i - 1].x, samples[i].y - samples[i - 1].y);
  }
  return sum;
}

}  // namespace e2e
