// The operation executors of RobotUpdater: jack and fork moves, the
// container-robot script (container-lift zero, load, unload, change), the
// map switch and the plain wait. setExecutor picks one for the current task;
// the update calls it until it finishes the task.
#include <cstdlib>
#include <string>

#include "map_holder.h"
#include "robot_updater.h"
#include "sim_util.h"
#include "utils/logger/logger.h"

using nlohmann::json;

namespace {

// Turns a task's operation JSON into a function object that updates call until it finishes the
// task. setExecutor parses the text, and the select methods read the arguments, compute steps and
// targets once and capture them by value; what changes between calls, such as heights, lift
// position and countdowns, lives in the updater's members. An operation that cannot be understood
// gets an executor that just ends the task, so the queue moves on.
const char* const kNoGoodsId = "NoGoodsId";
const int kSettleTimeMs = 1000;

// A script's arguments: "scriptArgs" when present, else "script_args".
const json& scriptArgs(const json& item) {
  const auto it = item.find("scriptArgs");
  return it != item.end() ? *it : item.at("script_args");
}

}  // namespace

std::string RobotUpdater::containerKey(int position) { return std::to_string(position); }

void RobotUpdater::setExecutor(Task task, int intervalMs) {
  try {
    // A member of the wrong type or missing script arguments surface here as exceptions. The
    // finishing executor installed in the handlers gives runOperation something to call in that
    // case too.
    selectExecutor(json::parse(task.operation), intervalMs);
  } catch (const std::exception& e) {
    QLM_LOG_RAW(error, "Failed to set executor " + std::string(e.what()));
    installFinishing(std::string());
  } catch (...) {
    QLM_LOG_RAW(error, "Unexpected exception, setExecutor");
    installFinishing(std::string());
  }
}

void RobotUpdater::installFinishing(const std::string& errorLine) {
  m_executor = [this, errorLine](Task& task) {
    if (!errorLine.empty()) QLM_LOG_RAW(error, errorLine);
    finishCurrentTask(task);
  };
}

// Each call moves one step, and the first step past the target sets the height to the target and
// ends the task. Raising from 0.4 to 0.7 by 0.25 gives 0.65, then 0.9, which is cut to 0.7. A
// height already beyond the target is set to it in the first call.
void RobotUpdater::installHeightMove(double RobotUpdaterState::*height, double step, double target, bool raise) {
  m_executor = [this, height, step, target, raise](Task& task) {
    const double h = raise ? this->*height + step : this->*height - step;
    if (raise ? h > target : target > h) {
      this->*height = target;
      if (raise) {
        auto* corner = m_goods_region.add_point();
        corner->set_x(0.0);
        corner->set_y(0.0);
        m_goods_region.set_name("sim");
      } else {
        m_goods_region.clear_point();
        m_goods_region.clear_name();
      }
      finishCurrentTask(task);
    } else {
      this->*height = h;
    }
  };
}

void RobotUpdater::selectExecutor(const json& item, int intervalMs) {
  const std::string op = item.value("operation", std::string());
  // Steps are fixed when the operation starts: 250 ms at speed 1.0 give 0.25. A later change of
  // the speed or the interval applies from the next operation.
  const double jackStep = intervalMs * m_jack_speed / 1000.0;
  const double forkStep = intervalMs * m_fork_speed / 1000.0;
  const auto forkTarget = [&item]() {
    const auto it = item.find("end_height");
    // An end_height that is not a number falls back to 1.0, while a target_height of the wrong
    // type throws and ends the task.
    return it != item.end() && it->is_number() ? it->get<double>() : 1.0;
  };
  if (op == "JackLoad") {
    const double target = item.contains("target_height") ? item.at("target_height").get<double>() : 0.7;
    installHeightMove(&RobotUpdaterState::m_jack_height, jackStep, target, true);
  } else if (op == "ForkLoad") {
    installHeightMove(&RobotUpdaterState::m_fork_height, forkStep, forkTarget(), true);
  } else if (op == "JackUnload") {
    const double target = item.contains("target_height") ? item.at("target_height").get<double>() : 0.4;
    installHeightMove(&RobotUpdaterState::m_jack_height, jackStep, target, false);
  } else if (op == "ForkUnload") {
    installHeightMove(&RobotUpdaterState::m_fork_height, forkStep, forkTarget(), false);
  } else if (op == "Script") {
    const std::string script = item.value("script_name", std::string());
    if (script == "ctuNoBlock.py" || script == "ctuNoBlock2.py") {
      const json& args = scriptArgs(item);
      selectContainerExecutor(args.value("operation", std::string()), args, intervalMs);
    } else if (script == "syspy/switchMap.py") {
      selectSwitchMapExecutor(scriptArgs(item));
    } else {
      installFinishing("Unknown script name: " + script);
    }
  } else {
    // "Wait", an empty operation and every operation without an executor of
    // its own.
    installWait(intervalMs);
  }
}

void RobotUpdater::selectContainerExecutor(const std::string& subOperation, const json& args, int intervalMs) {
  if (subOperation == "zero") {
    m_executor = [this](Task& task) {
      QLM_LOG_RAW(debug, "Pellor.zero");
      m_lift_position = 0;
      m_lift_settling = false;
      m_lift_settle_remaining_ms = 0;
      finishCurrentTask(task);
    };
  } else if (subOperation == "load") {
    selectLoadExecutor(args, intervalMs);
  } else if (subOperation == "unload") {
    selectUnloadExecutor(args, intervalMs);
  } else if (subOperation == "change") {
    selectChangeExecutor(args, intervalMs);
  } else {
    installFinishing("Wrong operation: " + subOperation);
  }
}

namespace {
struct ContainerArgs {
  int position;
  int lift;
  std::string goods;
};

ContainerArgs containerArgs(const json& args) {
  ContainerArgs a{args.value("selfPosition", -1), args.value("lift", -1), args.value("goodsId", std::string())};
  // An absent and an empty id become the same text, which the unload compares to tell that no
  // goods were named.
  if (a.goods.empty()) a.goods = kNoGoodsId;
  return a;
}
}  // namespace

void RobotUpdater::selectLoadExecutor(const json& args, int intervalMs) {
  const ContainerArgs a = containerArgs(args);
  QLM_LOG(debug, "Pellor.load.start", a.position, a.lift, a.goods);
  // For position -1 this key is "-1". It is replaced when a container without goods is found;
  // otherwise the lookup below is made with "-1" itself.
  std::string key = containerKey(a.position);
  if (a.position == -1) {
    bool found = false;
    for (const auto& entry : m_containers) {
      const auto& c = entry.second;
      QLM_LOG(debug, "Pellor.load.checkContainerEmpty", c.container_name(), c.goods_id(), c.has_goods());
      if (!c.has_goods()) {
        key = c.container_name();
        QLM_LOG(debug, "Pellor.load.foundEmptyContainer", key);
        found = true;
        break;
      }
    }
    if (!found) QLM_LOG(error, "Pellor.load.noEmptyContainer", a.goods);
  }
  if (!m_containers.count(key)) {
    QLM_LOG_RAW(error, "Container " + key + " not found");
    installFinishing(std::string());
    return;
  }
  const int step = intervalMs * m_lift_speed;
  // The subtraction is done in long long because the lift value comes from the task and could
  // overflow an int. At zero difference the sign does not matter, as liftPhase then arrives
  // without using it.
  const int direction = static_cast<long long>(a.lift) - m_lift_position >= 0 ? 1 : -1;
  m_executor = [this, a, step, direction, intervalMs, key](Task& task) {
    // The order matters: || skips settlePhase until the lift has arrived, so the settle time
    // starts only then. On later calls liftPhase returns true at once because the position equals
    // the target.
    if (!liftPhase(a.lift, step, direction) || !settlePhase(intervalMs)) return;
    auto& c = m_containers[key];
    c.set_goods_id(a.goods);
    c.set_has_goods(true);
    QLM_LOG(debug, "Pellor.load.end", a.position, a.lift);
    finishCurrentTask(task);
  };
}

void RobotUpdater::selectUnloadExecutor(const json& args, int intervalMs) {
  const ContainerArgs a = containerArgs(args);
  QLM_LOG(debug, "Pellor.unload.start", a.position, a.lift, a.goods);
  std::string key = containerKey(a.position);
  if (a.position == -1 && a.goods == kNoGoodsId) {
    QLM_LOG(error, "Pellor.unload.failed", kNoGoodsId, "NoSelfPosition");
    installFinishing(std::string());
    return;
  }
  if (a.position == -1) {
    // Takes the first container holding the wanted goods. With an explicit position the goods id
    // is only logged, not compared.
    for (const auto& entry : m_containers) {
      if (entry.second.goods_id() == a.goods) {
        key = entry.first;
        QLM_LOG(debug, "Pellor.unload.foundEmptyContainer", key, a.goods);
        break;
      }
    }
  }
  if (!m_containers.count(key)) {
    QLM_LOG_RAW(error, "Container " + key + " not found");
    installFinishing(std::string());
    return;
  }
  const int step = intervalMs * m_lift_speed;
  const int direction = static_cast<long long>(a.lift) - m_lift_position > 0 ? 1 : -1;
  m_executor = [this, a, step, direction, intervalMs, key](Task& task) {
    if (!liftPhase(a.lift, step, direction) || !settlePhase(intervalMs)) return;
    auto& c = m_containers[key];
    c.clear_goods_id();
    c.set_has_goods(false);
    QLM_LOG(debug, "Pellor.unload.end", a.position, a.lift, key, a.goods);
    finishCurrentTask(task);
  };
}

void RobotUpdater::selectChangeExecutor(const json& args, int intervalMs) {
  const int p0 = args.value("changePosition0", -1);
  const int p1 = args.value("changePosition1", -1);
  const std::string key0 = containerKey(p0);
  const std::string key1 = containerKey(p1);
  // A missing container is only logged here, since containerOrNew creates it when the executor
  // runs.
  for (const auto& key : {key0, key1}) {
    if (!m_containers.count(key)) QLM_LOG_RAW(error, "Container " + key + " not found");
  }
  m_executor = [this, intervalMs, key0, key1, p0, p1](Task& task) {
    if (!settlePhase(intervalMs)) return;
    // Both references stay valid, because inserting into a std::map does not move its elements.
    // The goods id must be copied to c1 before c0 is cleared.
    auto& c0 = containerOrNew(key0);
    auto& c1 = containerOrNew(key1);
    c1.set_goods_id(c0.goods_id());
    c1.set_has_goods(true);
    c0.clear_goods_id();
    c0.set_has_goods(false);
    QLM_LOG(debug, "Pellor.change.end", p0, p1);
    finishCurrentTask(task);
  };
}

qlm::protocol::Message_Container& RobotUpdater::containerOrNew(const std::string& key) {
  auto inserted = m_containers.try_emplace(key);
  // A new container is named after its key, like those the robot starts
  // with, so that its tray in the status has a number.
  if (inserted.second) inserted.first->second.set_container_name(key);
  return inserted.first->second;
}

void RobotUpdater::selectSwitchMapExecutor(const json& args) {
  const std::string mapName = args.value("map", std::string());
  const std::string pointName = args.value("switchPoint", std::string());
  // Map and point are looked up when the operation starts, and only names and coordinates are
  // captured, so the executor holds no pointer into the map between updates.
  const qlm::protocol::Message_Map* map = simutil::MapHolder::instance()->getMap(mapName, m_group_name);
  if (!map) {
    installFinishing("No such map: " + mapName);
    return;
  }
  const qlm::protocol::Message_AdvancedPoint* point = simutil::findStation(*map, pointName);
  if (!point) {
    installFinishing("No such point: " + pointName + " in map: " + mapName);
    return;
  }
  const double x = point->pos().x();
  const double y = point->pos().y();
  m_executor = [this, mapName, pointName, x, y](Task& task) {
    QLM_LOG(info, m_name, "SwitchMap", mapName, pointName);
    setNewPosition(x, y);
    // Kept in the form the map tables use, whichever form the task gave.
    m_map_name = simutil::mapKeyName(mapName);
    finishCurrentTask(task);
  };
}

void RobotUpdater::installWait(int intervalMs) {
  m_executor = [this, intervalMs](Task& task) {
    QLM_LOG(debug, m_name, "Wait", m_wait_time_ms, m_wait_remaining_ms);
    // The first call only loads the countdown, later ones subtract. A wait of 250 ms at an
    // interval of 100 loads 250, goes to 150, then 50, and ends in the fourth call. A wait shorter
    // than one interval ends in the first.
    if (m_wait_time_ms < intervalMs || (m_waiting && m_wait_remaining_ms < intervalMs)) {
      m_waiting = false;
      m_wait_remaining_ms = -1;
      finishCurrentTask(task);
    } else if (!m_waiting) {
      m_waiting = true;
      m_wait_remaining_ms = m_wait_time_ms;
    } else {
      m_wait_remaining_ms -= intervalMs;
    }
  };
}

bool RobotUpdater::liftPhase(int target, int step, int direction) {
  // Moves by one step until the rest fits into one, then lands exactly on the target. From 0 to
  // 2500 with step 1000 the position is 1000, 2000, 2500, and the third call returns true.
  if (std::llabs(static_cast<long long>(m_lift_position) - target) > step) {
    m_lift_position += step * direction;
    return false;
  }
  m_lift_position = target;
  return true;
}

bool RobotUpdater::settlePhase(int intervalMs) {
  // The flag tells a fresh settle from one under way. At an interval of 300 the 1000 ms go to 700,
  // 400 and 100, and the fourth call returns true and clears the flag for the next operation.
  if (!m_lift_settling) {
    m_lift_settling = true;
    m_lift_settle_remaining_ms = kSettleTimeMs;
  }
  if (m_lift_settle_remaining_ms > intervalMs) {
    m_lift_settle_remaining_ms -= intervalMs;
    return false;
  }
  m_lift_settle_remaining_ms = 0;
  m_lift_settling = false;
  return true;
}
