// Post actions: the configuration read from the robot model, the body, the
// state machine of attempts and retries, and the check of an answer.
#include "orders/post_action.h"

#include <set>
#include <utility>

#include "chasis/model.h"
#include "http.h"
#include "orders/block.h"
#include "orders/order_time.h"
#include "orders/robot_order.h"
#include "utils/logger/logger.h"

using nlohmann::json;

namespace actions {

namespace {

const char* const kDeviceType = "HttpPost";
const char* const kTag = "POSTACTION";
const char* const kDoneAlready = "Should not call me, I'm Done. Will abort.";

// asyncGet's answers.
constexpr int32_t kNoResult = 0;
constexpr int32_t kResultNotReady = 1;
constexpr int32_t kResultReady = 2;

// The fields a configuration may add to the body, and what each needs.
const std::set<std::string>& knownFields() {
  static const std::set<std::string> fields = {"orderId",    "orderState", "externalId", "blockId",
                                               "blockState", "goodsId",    "location"};
  return fields;
}

// The known fields not named here are taken from the block.
bool needsOrder(const std::string& field) { return field == "orderId" || field == "orderState" || field == "externalId"; }

// The caller must have checked that the name is known and that the order or block it needs is not
// null. The last return relies on this, as it takes whatever name is left to be "location".
json fieldValue(const std::string& field, const RobotOrder* order, const Block* block) {
  if (field == "orderId") return order->id;
  if (field == "orderState") return orderStateToString(order->state);
  if (field == "externalId") return order->externalId;
  if (field == "blockId") return block->blockId;
  // A block still RUNNING when its post action is built is ending: it is
  // reported as finished.
  if (field == "blockState")
    return block->state == ORDERSTATE::RUNNING ? orderStateToString(ORDERSTATE::FINISHED)
                                               : orderStateToString(block->state);
  if (field == "goodsId") return block->goodsId;
  return block->location;
}

// Null, {} and [] say nothing: no patch, no condition.
bool isEmptyJson(const json& value) { return value.is_null() || (value.is_structured() && value.empty()); }

// Invalid UTF-8 is replaced instead of throwing, so text from outside cannot break a log call.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Device "D1" with key "request.ip" gives "HttpPost.D1.request.ip".
std::string deviceKey(const std::string& device, const char* key) {
  return std::string(kDeviceType) + "." + device + "." + key;
}

template <typename T>
T param(const std::string& device, const char* key) {
  return qlm::chasis::Model::Instance()->getModelParam<T>(deviceKey(device, key));
}

}  // namespace

const char* postActionStateName(PostActionState state) {
  switch (state) {
    case PostActionState::WaitingResult: return "WaitingResult";
    case PostActionState::Failed: return "Failed";
    case PostActionState::Successful: return "Successful";
    case PostActionState::Ready: return "Ready";
    case PostActionState::WaitingTimer: return "WaitingTimer";
    case PostActionState::Done: return "Done";
  }
  return "Unknown";
}

// The device is looked up first, so an unknown configuration throws before anything else is read.
// The HTTP client is made last because it needs the ip and port set by readRequest.
PostAction::PostAction(const std::string& configId, const RobotOrder* order, const Block* block) : clock(nowSeconds) {
  const std::string device = findDevice(configId);
  readRequest(device, order, block);
  readCondition(device);
  readRetry(device);
  failBlockSet = param<bool>(device, "failure.failBlock");
  http = std::make_shared<Http>(ip, static_cast<uint16_t>(port));
}

// With neither order nor block, the included fields are skipped and body holds just the additional
// JSON. That is merged over the message as a JSON merge patch: message {"a":1,"b":2} with
// {"b":null,"c":3} gives {"a":1,"c":3}. An additional JSON that is not an object replaces the
// whole message.
PostAction::PostAction(const std::string& configId, const json& message) : PostAction(configId, nullptr, nullptr) {
  json result = message;
  if (!isEmptyJson(body)) result.merge_patch(body);
  QLM_LOG(info, kTag, "created", compact(result));
  body = std::move(result);
}

PostAction::~PostAction() = default;

void PostAction::setClock(SecondsClock c) { clock = std::move(c); }

// The first device with a matching name wins. An empty id is not searched for and ends in the same
// exception as an unknown one.
std::string PostAction::findDevice(const std::string& configId) {
  if (!configId.empty()) {
    for (const std::string& device : qlm::chasis::Model::Instance()->getModelDevices(kDeviceType)) {
      if (param<std::string>(device, "name") == configId) return device;
    }
  }
  throw ConfigNotFound(configId);
}

void PostAction::readRequest(const std::string& device, const RobotOrder* order, const Block* block) {
  ip = param<std::string>(device, "request.ip");
  port = param<unsigned int>(device, "request.port");
  path = param<std::string>(device, "request.path");

  // Parsing without exceptions marks a bad text as discarded, which is then turned into
  // InvalidJSON, the type that callers catch.
  const json fields = json::parse(param<std::string>(device, "request.includedFields"), nullptr, false);
  if (fields.is_discarded()) throw InvalidJSON("'includedFields' is not valid json string.");
  if (!fields.is_array()) throw InvalidJSON("'includedFields' is not array.");

  const std::string additional = param<std::string>(device, "request.additionalJSON");
  // Starting from null matters: the first included field turns null into an object, while a body
  // without additions stays null and is seen as empty.
  body = nullptr;
  if (!additional.empty()) {
    body = json::parse(additional, nullptr, false);
    if (body.is_discarded()) throw InvalidJSON("'additionalJSON' is not valid json string.");
  }

  for (const json& element : fields) {
    if (!element.is_string()) throw InvalidJSON("'includedFields' contains non-string element.");
    const std::string name = element.get<std::string>();
    if (!knownFields().count(name)) throw InvalidJSON("'includedFields' contains invalid field: " + name);
    // A field whose source was not given is left out without an error: with a block but no order,
    // "orderId" is skipped and "blockId" is kept. The name was checked before, so an unknown one
    // throws in either case.
    if (needsOrder(name) ? order == nullptr : block == nullptr) continue;
    // Fields go into an object; an additional JSON of another kind has no
    // place for them.
    if (!body.is_null() && !body.is_object()) throw InvalidJSON("'additionalJSON' is not an object.");
    body[name] = fieldValue(name, order, block);
  }
}

void PostAction::readCondition(const std::string& device) {
  // A status code of 0 stands for no condition; asyncGet then accepts whatever status arrives.
  expectedStatusCode = param<unsigned int>(device, "condition.statusCode");
  const std::string response = param<std::string>(device, "condition.responseBody");
  expectedResponse = nullptr;
  if (response.empty()) return;
  json parsed = json::parse(response, nullptr, false);
  // An unreadable condition text is ignored: any body is accepted.
  if (!parsed.is_discarded()) expectedResponse = std::move(parsed);
}

void PostAction::readRetry(const std::string& device) {
  // With retries disabled the interval and the maximum keep the values they had at construction.
  if (!param<bool>(device, "retry.enabled")) return;
  retryInterval = param<unsigned int>(device, "retry.interval");
  maxRetries = static_cast<int32_t>(param<unsigned int>(device, "retry.maxTimes"));
}

// One call makes one step of the state machine and does not wait for the answer, so the owner has
// to call again until the action is done. Even a delivery at the first attempt takes at least four
// calls: start, result, Successful, and Done, where the flag is finally set.
void PostAction::run() {
  if (done) {
    QLM_LOG_TEXT(error, kDoneAlready);
    return;
  }
  QLM_LOG(debug, kTag, postActionStateName(state), ip, port);
  runStep();
}

void PostAction::runStep() {
  switch (state) {
    case PostActionState::Ready:
      // The time is taken when the attempt starts, so the retry interval includes the time spent
      // waiting for an answer.
      lastStartTime = clock();
      state = asyncStart() ? PostActionState::WaitingResult : PostActionState::Failed;
      break;
    case PostActionState::WaitingResult:
      switch (asyncGet()) {
        case kNoResult:
          QLM_LOG(debug, kTag, "ResultError", ip, port);
          state = PostActionState::Failed;
          break;
        case kResultNotReady:
          // The state stays WaitingResult, and the next call asks again.
          QLM_LOG(debug, kTag, "ResultNotReady", ip, port);
          break;
        default:
          QLM_LOG(debug, kTag, "ResultReady", ip, port);
          // asyncGet has set success if the answer met the condition. A mismatch goes the same way
          // as a lost request and can be retried.
          state = success ? PostActionState::Successful : PostActionState::Failed;
          break;
      }
      break;
    case PostActionState::Failed:
      // With maxRetries at 2, retryCount goes from 0 to 1 and then to 2, and the third failure
      // ends in Done: three attempts in all.
      if (retryCount < maxRetries) {
        ++retryCount;
        state = PostActionState::WaitingTimer;
      } else {
        state = PostActionState::Done;
      }
      break;
    case PostActionState::WaitingTimer:
      // The comparison is strict: with a start at 100 and an interval of 5, second 105 still waits
      // and 106 moves to Ready. The request itself goes out on the call after that.
      if (clock() - lastStartTime > retryInterval) state = PostActionState::Ready;
      break;
    case PostActionState::Successful:
      success = true;
      state = PostActionState::Done;
      break;
    case PostActionState::Done:
      // Being done says nothing about delivery: after the last failed attempt success is still
      // false.
      done = true;
      break;
  }
}

// An exception is turned into false, so runStep treats a request that could not be started as a
// failed attempt, with the usual retries.
bool PostAction::asyncStart() {
  try {
    QLM_LOG(info, kTag, "asyncStart", ip, port, path, compact(body));
    // One client serves all attempts, so it is reset before a new request is posted.
    http->reset();
    return http->asyncPost(path, body);
  } catch (const std::exception& e) {
    QLM_LOG(error, "Post exception: ", e.what());
  } catch (...) {
    QLM_LOG_TEXT(error, "Unknown exception, Post.");
  }
  return false;
}

// The return value tells only whether an answer has come; whether it is acceptable is told through
// success. A mismatch therefore returns kResultReady and leaves success untouched.
int32_t PostAction::asyncGet() {
  const Http::Result result = http->getResult();
  const int32_t status = result.first;
  const std::string& text = result.second;
  // The client's special statuses are sorted out before the comparison with the expected code, so
  // they are not taken for HTTP statuses.
  if (status == Http::kNotReady) return kResultNotReady;
  if (status == Http::kNoRequest) return kNoResult;
  QLM_LOG(info, kTag, "Result", ip, port, path, status, text);
  // No answer is no delivery, whatever the condition.
  if (status == Http::kNoResponse) return kNoResult;
  if (expectedStatusCode != 0 && expectedStatusCode != static_cast<uint32_t>(status)) {
    QLM_LOG(info, kTag, "StatusCodeMismatch", expectedStatusCode, status);
    return kResultReady;
  }
  // With no body condition the text is not parsed at all, so an empty or non-JSON answer counts as
  // a success.
  if (isEmptyJson(expectedResponse)) {
    success = true;
    return kResultReady;
  }
  // A text that is not JSON is discarded and cannot meet a body condition.
  const json answer = json::parse(text, nullptr, false);
  if (!answer.is_discarded() && responseMatches(answer)) {
    success = true;
    return kResultReady;
  }
  QLM_LOG(info, kTag, "ResponseJSONMismatch", compact(expectedResponse), text);
  return kResultReady;
}

// Every member of an expected object must be in the answer with an equal
// value (further members of the answer do not matter); an expected value of
// another kind must equal the answer.
bool PostAction::responseMatches(const json& answer) const {
  if (!expectedResponse.is_object()) return answer == expectedResponse;
  if (!answer.is_object()) return false;
  for (const auto& member : expectedResponse.items()) {
    auto it = answer.find(member.key());
    // Only the top level tolerates extra members. Expected {"code":0} matches
    // {"code":0,"msg":"ok"}, but expected {"data":{"a":1}} does not match {"data":{"a":1,"b":2}},
    // because the nested values must be equal as a whole.
    if (it == answer.end() || *it != member.value()) return false;
  }
  return true;
}

}  // namespace actions
