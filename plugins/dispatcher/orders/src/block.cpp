// Blocks: their stored record and the load/unload classification.
#include "orders/block.h"

#include <algorithm>
#include <cctype>

#include "orders/order_time.h"
#include "utils/logger/logger.h"

// Turns a block into the record the database stores, and tells load from unload tasks by a search
// in the task's lowercased text. Script and operation arguments go into the record as JSON text,
// and its update time is the moment of the call.
qlm::utils::db::BlockDO Block::toBlockDO(const std::string& orderId) const {
  QLM_LOG_TEXT(info, "toBLockDO " + orderId + " " + blockId);
  qlm::utils::db::BlockDO out;
  out.id = blockId;
  out.order_id = orderId;
  out.state = orderStateToString(state);
  out.location = location;
  out.operation = operation;
  out.script_name = scriptName;
  out.script_args = scriptArgs.dump();
  out.operation_args = operationArgs.dump();
  out.binTask = binTask;
  out.goodsId = goodsId;
  out.recognize = recognize;
  out.update_time = nowSeconds();
  return out;
}

namespace {
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
}  // namespace

bool isLoadTask(const std::string& task) {
  const std::string t = lowered(task);
  // "unload" itself contains "load", so the second test is needed: "BinUnload" passes the first
  // and is turned down here.
  return t.find("load") != std::string::npos && t.find("unload") == std::string::npos;
}

bool isUnloadTask(const std::string& task) { return lowered(task).find("unload") != std::string::npos; }
