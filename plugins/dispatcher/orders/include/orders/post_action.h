// A post action: one HTTP notification with its own success test and
// retries. Its configuration is an enabled "HttpPost" device of the robot
// model, found by the device's "name" (the caller's `configId`). The action
// posts a JSON body to the configured address, checks the answer against the
// configured condition and, when the check fails, tries again after the
// configured pause while retries remain.
//
// The user never waits: it calls run() once per dispatcher pass until
// isDone(). The request itself runs on the utility thread pool; run() only
// polls its result. Built and stepped on the dispatcher's cycle thread; no
// lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

class Block;
class RobotOrder;

namespace actions {

class Http;

// The steps of a post action (the names are those of its log lines).
enum class PostActionState : int32_t {
  WaitingResult = 0,  // a request is under way; poll it
  Failed = 1,         // the last attempt failed; decide on a retry
  Successful = 2,     // the last attempt succeeded
  Ready = 3,          // start an attempt
  WaitingTimer = 4,   // wait for the retry interval
  Done = 5,           // finished; the next step sets done
};

// "WaitingResult", "Failed", ...
const char* postActionStateName(PostActionState state);

// No enabled "HttpPost" device has the given name.
class ConfigNotFound : public std::runtime_error {
 public:
  explicit ConfigNotFound(const std::string& configId) : std::runtime_error("ConfigNotFound: " + configId) {}
};

// A JSON text of the configuration cannot be used.
class InvalidJSON : public std::runtime_error {
 public:
  explicit InvalidJSON(const std::string& detail) : std::runtime_error("InvalidJSON: " + detail) {}
};

class PostAction {
 public:
  // Whole seconds of the wall clock; replaceable so the retry spacing can be
  // checked without waiting.
  using SecondsClock = std::function<int64_t()>;

  // Reads the configuration `configId` and builds the body from its
  // additional JSON and the listed fields of `order` and `block` (either may
  // be null: their fields are then only checked). Throws ConfigNotFound or
  // InvalidJSON.
  PostAction(const std::string& configId, const RobotOrder* order, const Block* block);
  // The same without order and block; the body is `message` patched with the
  // configured additional JSON (a JSON merge patch).
  PostAction(const std::string& configId, const nlohmann::json& message);
  ~PostAction();
  PostAction(const PostAction&) = delete;
  PostAction& operator=(const PostAction&) = delete;

  // One step of the state machine.
  void run();
  bool isDone() const { return done; }
  bool isSuccessful() const { return success; }
  // A failed action fails its block.
  bool failBlock() const { return failBlockSet; }
  PostActionState getState() const { return state; }

  // The two halves of an attempt. asyncStart: true when the request was
  // handed to the pool. asyncGet: 0 no result (or no response), 1 not
  // ready yet, 2 the answer was checked (success is set when it passed).
  bool asyncStart();
  int32_t asyncGet();

  void setClock(SecondsClock clock);

 private:
  // The enabled "HttpPost" device named `configId`; throws ConfigNotFound.
  static std::string findDevice(const std::string& configId);
  void readRequest(const std::string& device, const RobotOrder* order, const Block* block);
  void readCondition(const std::string& device);
  void readRetry(const std::string& device);
  bool responseMatches(const nlohmann::json& answer) const;
  void runStep();

  bool done = false;
  bool success = false;
  PostActionState state = PostActionState::Ready;
  int64_t lastStartTime = 0;  // clock seconds when the last attempt started
  int32_t retryCount = 0;
  int32_t maxRetries = 0;
  int64_t retryInterval = 0;  // seconds
  std::shared_ptr<Http> http;
  std::string ip;
  std::string path;
  uint32_t port = 0;
  nlohmann::json body;
  uint32_t expectedStatusCode = 0;   // 0 accepts any status
  nlohmann::json expectedResponse;   // null or empty accepts any body
  bool failBlockSet = false;
  SecondsClock clock;
};

}  // namespace actions
