// One step of a robot order: drive to a location and optionally run an
// operation, a bin task or a script there.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "orders/order_state.h"
#include "storekeep/records.h"

// A block location the multi-agent planner resolves itself (the target of
// the movable park orders); no point of the scene.
constexpr const char* kMapfMovableTarget = "MAPF MOVABLE TARGET";

class Block {
 public:
  // The stored record of this block of order `orderId`, stamped now.
  // containerName and postAction are not stored.
  qlm::utils::db::BlockDO toBlockDO(const std::string& orderId) const;

  std::string blockId;        // unique within its order
  std::string location;       // map point or bin location
  std::string operation;      // "Wait", "Charge", a robot operation
  std::string scriptName;     // robot-side script
  std::string binTask;        // bin task at the location
  std::string goodsId;
  std::string containerName;
  int32_t recognize = -1;     // -1 not given; else 0 or 1 from the operation arguments
  nlohmann::json scriptArgs;     // an object, or null
  nlohmann::json operationArgs;  // an object, or null
  ORDERSTATE state = ORDERSTATE::NONE;
  nlohmann::json postAction;     // an HTTP notification for this block, or null
};

// A bin task or operation that loads: contains "load" but not "unload", in
// any case ("JackLoad").
bool isLoadTask(const std::string& task);
// A bin task or operation that unloads: contains "unload" in any case.
bool isUnloadTask(const std::string& task);
