// RobotMoveTask: the move task as the robot receives it, and the map-switch
// step.
#include "traffic/robot_move_task.h"

#include <cstring>

#include "orders/order_ids.h"
#include "utils/logger/logger.h"

namespace {

// Fractions this close to 1 are sent as a whole edge.
constexpr double kWholeEdge = 1.0 - 0.000001;
const char* const kSwitchMapScript = "syspy/switchMap.py";
const char* const kScriptOperation = "Script";

}  // namespace

// Objects and arrays are walked on their own containers, not through the
// library's iterators, which cost several times the compare.
bool identicalJson(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !identicalJson(i->second, j->second)) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      const auto& x = a.get_ref<const nlohmann::json::array_t&>();
      const auto& y = b.get_ref<const nlohmann::json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!identicalJson(x[i], y[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return a.get_ref<const bool&>() == b.get_ref<const bool&>();
    case nlohmann::json::value_t::number_integer:
      return a.get_ref<const int64_t&>() == b.get_ref<const int64_t&>();
    case nlohmann::json::value_t::number_unsigned:
      return a.get_ref<const uint64_t&>() == b.get_ref<const uint64_t&>();
    case nlohmann::json::value_t::number_float: {
      const double x = a.get_ref<const double&>();
      const double y = b.get_ref<const double&>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case nlohmann::json::value_t::binary:
      return a.get_binary() == b.get_binary();
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return true;
  }
  return false;
}

const nlohmann::json& RobotMoveTask::operationArgs() const {
  static const nlohmann::json kNone;
  return operation_args ? *operation_args : kNone;
}

nlohmann::json& RobotMoveTask::editOperationArgs() {
  // Only a task holding the one reference may write: the others that
  // shared the arguments keep what they had. Every stored value was made
  // by make_shared<nlohmann::json>, so it is not a const object.
  if (!operation_args || operation_args.use_count() != 1) {
    operation_args = std::make_shared<nlohmann::json>(operationArgs());
  }
  return const_cast<nlohmann::json&>(*operation_args);
}

void RobotMoveTask::setOperationArgs(nlohmann::json args) {
  if (args.is_null()) {
    operation_args.reset();
  } else {
    operation_args = std::make_shared<nlohmann::json>(std::move(args));
  }
}

// A member added to RobotMoveTask must be copied in assignMoveTask too.
static_assert(sizeof(RobotMoveTask) == 9 * sizeof(std::string) + sizeof(nlohmann::json) +
                                           sizeof(std::shared_ptr<const nlohmann::json>) + 4 * sizeof(double) +
                                           4 * sizeof(int32_t),
              "assignMoveTask copies every member of RobotMoveTask");

void assignJsonInPlace(nlohmann::json& to, const nlohmann::json& from) {
  using value_t = nlohmann::json::value_t;
  if (to.type() == from.type()) {
    switch (from.type()) {
      case value_t::object: {
        // Both walked in key order: a member of both is written over, one
        // only `to` has goes, one only `from` has is copied in.
        auto& x = to.get_ref<nlohmann::json::object_t&>();
        const auto& y = from.get_ref<const nlohmann::json::object_t&>();
        const auto before = x.key_comp();
        auto i = x.begin();
        for (auto j = y.begin(); j != y.end();) {
          if (i == x.end() || before(j->first, i->first)) {
            x.emplace_hint(i, j->first, j->second);
            ++j;
          } else if (before(i->first, j->first)) {
            i = x.erase(i);
          } else {
            assignJsonInPlace(i->second, j->second);
            ++i;
            ++j;
          }
        }
        x.erase(i, x.end());
        return;
      }
      case value_t::array: {
        auto& x = to.get_ref<nlohmann::json::array_t&>();
        const auto& y = from.get_ref<const nlohmann::json::array_t&>();
        x.resize(y.size());
        for (size_t i = 0; i < y.size(); ++i) assignJsonInPlace(x[i], y[i]);
        return;
      }
      case value_t::string:
        to.get_ref<std::string&>() = from.get_ref<const std::string&>();
        return;
      case value_t::boolean:
        to.get_ref<bool&>() = from.get_ref<const bool&>();
        return;
      case value_t::number_integer:
        to.get_ref<int64_t&>() = from.get_ref<const int64_t&>();
        return;
      case value_t::number_unsigned:
        to.get_ref<uint64_t&>() = from.get_ref<const uint64_t&>();
        return;
      case value_t::number_float:
        to.get_ref<double&>() = from.get_ref<const double&>();
        return;
      case value_t::null:
        return;
      case value_t::binary:
      case value_t::discarded:
        break;
    }
  }
  to = from;
}

void assignMoveTask(RobotMoveTask& to, const RobotMoveTask& from) {
  to.id = from.id;
  to.source_id = from.source_id;
  to.source_point_id = from.source_point_id;
  to.target_point_id = from.target_point_id;
  to.operation = from.operation;
  to.script_name = from.script_name;
  to.bin_location = from.bin_location;
  to.binTask = from.binTask;
  to.goodsId = from.goodsId;
  assignJsonInPlace(to.script_args, from.script_args);
  to.operation_args = from.operation_args;  // shared, not copied
  to.start_percentage = from.start_percentage;
  to.percentage = from.percentage;
  to.remaining_length = from.remaining_length;
  to.reach_angle = from.reach_angle;
  to.task_id = from.task_id;
  to.stop_at_end = from.stop_at_end;
  to.recognize = from.recognize;
  to.switch_map = from.switch_map;
}

void assignMoveTaskKeepingArgs(RobotMoveTask& to, const RobotMoveTask& from) {
  std::shared_ptr<const nlohmann::json> own;
  if (to.operation_args && to.operation_args.use_count() == 1 && from.operation_args) {
    own = std::move(to.operation_args);
  }
  assignMoveTask(to, from);
  if (own) {
    // Made by make_shared<nlohmann::json> and held by nobody else.
    assignJsonInPlace(const_cast<nlohmann::json&>(*own), *from.operation_args);
    to.operation_args = std::move(own);
  }
}

void assignMoveTasks(std::vector<RobotMoveTask>& out, const RobotMoveTask* begin, const RobotMoveTask* end) {
  const size_t count = static_cast<size_t>(end - begin);
  if (count == 0) {
    out.clear();
    return;
  }
  // The robot has finished the tasks at the front since the last copy:
  // the rest of that copy lines up with the source again.
  for (size_t k = 1; k < out.size(); ++k) {
    if (out[k].task_id == begin->task_id) {
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
  }
  out.resize(count);
  for (size_t i = 0; i < count; ++i) assignMoveTask(out[i], begin[i]);
}

nlohmann::json RobotMoveTask::toJSON() const {
  // nlohmann's default json keeps object members sorted by name, which is
  // the order the robots' logs and our golden texts expect.
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::json& args = operationArgs();
  if (args.is_object()) {
    for (const auto& member : args.items()) out[member.key()] = member.value();
  }
  out["percentage"] = percentage < kWholeEdge ? percentage : 1.0;
  out["task_id"] = task_id;
  out["id"] = bin_location.empty() ? id : bin_location;
  out["source_id"] = source_id;
  if (!binTask.empty()) out["binTask"] = binTask;
  if (!goodsId.empty()) out["goodsId"] = goodsId;
  if (!operation.empty()) out["operation"] = operation;
  if (!script_name.empty()) out["script_name"] = script_name;
  if (script_args.is_object()) out["script_args"] = script_args;
  if (reach_angle > 0.0) out["reach_angle"] = reach_angle;
  if (recognize >= 0) out["recognize"] = recognize > 0;
  return out;
}

void RobotMoveTask::generateSwitchMapTask(int32_t pointId, const std::string& switchPoint, const std::string& map,
                                          const std::string& switchMap) {
  id = SELF_POSITION;
  source_id = SELF_POSITION;
  operation = kScriptOperation;
  script_name = kSwitchMapScript;
  script_args = {{"map", map}, {"switchPoint", switchPoint}};
  operation_args.reset();
  start_percentage = 0.0;
  percentage = 1.0;
  remaining_length = 0.0;
  reach_angle = -1.0;
  task_id = newUuid();
  stop_at_end = 1;
  source_point_id = pointId;
  target_point_id = pointId;
  recognize = -1;
  switch_map = switchMap;
  QLM_LOG(info, "generateSwitchMapTask", toJSON().dump(), switchPoint, map);
}
