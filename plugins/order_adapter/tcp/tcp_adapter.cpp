// The robot-protocol ports of the order interface and their callback tables
// (see tcp_adapter.h).
#include "tcp/tcp_adapter.h"

#include <utility>

#include "core/param_log.h"
#include "tcp/tcp_ports.h"
#include "utils/logger/logger.h"

namespace {

// The texts and log names of one port's table.
struct PortTexts {
  const char* tag;         // add, absent, remove
  const char* existedTag;  // a name already taken
  const char* callTag;     // one callback called
  // These three go out as the function name of the log lines written by addCallback, clearCallback
  // and callEach.
  const char* addFunction;
  const char* clearFunction;
  const char* walkFunction;
};

// The status port's "existed" tag ends in a blank; log readers match it so.
const PortTexts kStatusTexts{"tcp adapter status callback",        "tcp adapter status callback ",
                             "tcp adapter call status callback",   "tcp_adapter::add_status_callback",
                             "tcp_adapter::clear_status_callback", "tcp_adapter::status_callback"};
// On this port the existed tag equals the plain tag, so a refused name differs from an added one
// by the word "existed" and the error level.
const PortTexts kConfigTexts{"tcp adapter config callback",        "tcp adapter config callback",
                             "tcp adapter call config callback",   "tcp_adapter::add_config_callback",
                             "tcp_adapter::clear_config_callback", "tcp_adapter::config_callback"};

// Handler threads per port, and keep-alive: on, 60 s idle, 6 s between
// probes, 10 probes.
constexpr unsigned kHandlerThreads = 10;
// With these values a peer that vanishes without closing is given up after about 60 + 10 * 6 = 120
// seconds of silence.
constexpr unsigned kKeepAliveIdle = 60;
constexpr unsigned kKeepAliveInterval = 6;
constexpr unsigned kKeepAliveProbes = 10;

// The name and the callback come by value so that they can be moved into the table. Lookup and
// insertion share one lock, so two threads adding the same name cannot both find it free.
void addCallback(std::map<std::string, tcp_adapter::Callback>& table, std::mutex& mutex, std::string name,
                 tcp_adapter::Callback callback, const PortTexts& texts) {
  std::lock_guard<std::mutex> lock(mutex);
  if (table.count(name)) {
    QLM_PARAM_LOG(error, texts.addFunction, qlm::formatLogArgs(texts.existedTag, "existed", name));
    return;
  }
  // Logged before the insertion, because the name is moved from on the next line.
  QLM_PARAM_LOG(warning, texts.addFunction, qlm::formatLogArgs(texts.tag, "add", name));
  table.emplace(std::move(name), std::move(callback));
}

// callEach holds the same mutex for its whole walk, so this waits for a request in progress. Once
// it has returned, the removed callback is not running and later requests do not reach it.
void clearCallback(std::map<std::string, tcp_adapter::Callback>& table, std::mutex& mutex, const std::string& name,
                   const PortTexts& texts) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = table.find(name);
  if (it == table.end()) {
    QLM_PARAM_LOG(error, texts.clearFunction, qlm::formatLogArgs(texts.tag, "absent", name));
    return;
  }
  QLM_PARAM_LOG(warning, texts.clearFunction, qlm::formatLogArgs(texts.tag, "remove", name));
  table.erase(it);
}

// The lock covers the calls themselves, not just the lookup, so a slow callback delays the port's
// next request. If a callback throws, the guard still releases the mutex and the next request can
// be walked.
void callEach(const std::map<std::string, tcp_adapter::Callback>& table, std::mutex& mutex,
              const std::vector<uint8_t>& body, const std::shared_ptr<tcp_adapter::Session>& connection,
              const std::shared_ptr<qlm::ProtocolHeader>& header, const std::shared_ptr<tcp_adapter::Server>& server,
              const PortTexts& texts) {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : table) {
    QLM_PARAM_LOG(debug, texts.walkFunction, qlm::formatLogArgs(texts.callTag, entry.first));
    // The callback type takes its pointers by value, so each callback gets its own copies and may
    // move from them without emptying those of the next one.
    entry.second(body, connection, header, server);
  }
}

}  // namespace

tcp_adapter& tcp_adapter::Instance() {
  static tcp_adapter adapter;
  return adapter;
}

// The mutexes and tables are members and so exist before this body runs, which matters because a
// request can arrive as soon as the first port listens. The environment is read here once; a later
// change does not move the ports.
tcp_adapter::tcp_adapter() {
  const vyr::TcpPorts ports = vyr::tcpPorts();
  openPort(statusServer_, ports.robotStatus, &tcp_adapter::status_callback);
  openPort(configServer_, ports.robotConfig, &tcp_adapter::config_callback);
}

// Members are destroyed in reverse order of declaration, so without the explicit stops the tables
// and mutexes would go before the servers that use them.
tcp_adapter::~tcp_adapter() {
  QLM_LOG_RAW(warning, "tcp adapter destructor");
  // No request may reach the tables once they go: the servers stop first,
  // which waits for the requests in progress.
  statusServer_->stop();
  // Neither pointer is null here, even for a port that failed to open, since openPort stores the
  // server before it tries to listen.
  configServer_->stop();
}

void tcp_adapter::openPort(std::shared_ptr<Server>& server, uint16_t port, Handler handler) {
  // Stored before it listens: the handler reads it.
  server = std::make_shared<Server>(port, kHandlerThreads);
  // Keep-alive and handler are installed before listening starts, so the first connection already
  // finds both. The handler captures a bare this, which holds because the destructor stops the
  // servers.
  server->setKeepAlive(true, kKeepAliveIdle, kKeepAliveInterval, kKeepAliveProbes);
  server->setCallBack([this, handler](const std::vector<uint8_t>& body, const std::shared_ptr<Session>& connection,
                                      const std::shared_ptr<qlm::ProtocolHeader>& header) {
    (this->*handler)(body, connection, header);
  });
  // A failure is not passed on: the constructor goes on to the other port, and callbacks can still
  // be registered for this one.
  if (!server->listen(true)) {
    // The server's own line before this one gives the reason.
    QLM_LOG(error, "tcp adapter", "listen failed", port, "requests on this port are not served");
  }
}

void tcp_adapter::add_status_callback(std::string name, Callback callback) {
  addCallback(statusCallbacks_, statusMutex_, std::move(name), std::move(callback), kStatusTexts);
}

void tcp_adapter::add_config_callback(std::string name, Callback callback) {
  addCallback(configCallbacks_, configMutex_, std::move(name), std::move(callback), kConfigTexts);
}

void tcp_adapter::clear_status_callback(std::string name) {
  clearCallback(statusCallbacks_, statusMutex_, name, kStatusTexts);
}

void tcp_adapter::clear_config_callback(std::string name) {
  clearCallback(configCallbacks_, configMutex_, name, kConfigTexts);
}

void tcp_adapter::status_callback(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                  std::shared_ptr<qlm::ProtocolHeader> header) {
  callEach(statusCallbacks_, statusMutex_, body, connection, header, statusServer_, kStatusTexts);
}

void tcp_adapter::config_callback(const std::vector<uint8_t>& body, std::shared_ptr<Session> connection,
                                  std::shared_ptr<qlm::ProtocolHeader> header) {
  callEach(configCallbacks_, configMutex_, body, connection, header, configServer_, kConfigTexts);
}
