// The scripted robot of the dispatcher's tests.
#include "support/scripted_robot.h"

#include "traffic/robot_requests.h"

namespace dispatcher_test {

namespace {

// Plays a robot that obeys the dispatcher's captured move commands. status() takes in new steps,
// moves the first open one on by one pass and builds the report, so calling it is what makes the
// robot's time pass. Steps stay held after they end, which lets the report name their final state
// and lets repeated commands be recognised. runPass() joins this to the dispatcher by publishing
// the robots' reports and then running a pass, whose commands are read at the next status().
// sendRobotTo() gives a robot a running order to drive for.
constexpr int32_t kWaiting = 1;
constexpr int32_t kRunning = 2;
constexpr int32_t kSuspended = 3;
constexpr int32_t kFinished = 4;
constexpr int32_t kFailed = 5;
constexpr int32_t kCanceled = 6;

// Relies on the numbering: finished, failed and canceled are 4 to 6, while the open states lie
// below.
bool ended(int32_t status) { return status >= kFinished; }

// A missing key and a value that is no string both give an empty text, so callers can compare
// without checking.
std::string text(const nlohmann::json& task, const char* key) {
  auto it = task.find(key);
  return it != task.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Commands captured before this point are counted as seen, so the robot obeys only later ones.
// Source and target are the same point while it stands.
ScriptedRobot::ScriptedRobot(DispatcherHarness& harness, const std::string& name, const std::string& map,
                             const std::string& point, double x, double y, double theta)
    : h_(harness),
      name_(name),
      map_(map),
      source_(point),
      target_(point),
      x_(x),
      y_(y),
      theta_(theta),
      seenCommands_(harness.capture.commands().size()) {}

void ScriptedRobot::readCommands() {
  const auto commands = h_.capture.commands();
  for (; seenCommands_ < commands.size(); ++seenCommands_) {
    for (const auto& command : commands[seenCommands_].robot_cmds()) {
      if (command.uuid() != name_ || command.code() != robot_requests::MOVE_TASK_LIST.code) continue;
      // Parsing without exceptions gives a discarded value for broken text, which the object test
      // below drops.
      const nlohmann::json body = nlohmann::json::parse(command.cmd(), nullptr, false);
      if (!body.is_object() || !body.contains("move_task_list")) continue;
      for (const auto& task : body["move_task_list"]) {
        const std::string id = text(task, "task_id");
        bool known = false;
        for (const Held& step : held_) known = known || text(step.task, "task_id") == id;
        // A step sent again keeps its progress and is not started a second time.
        if (known) continue;
        Held step;
        step.task = task;
        // A step on the edge of the step before goes on from where it ended.
        if (!held_.empty() && text(held_.back().task, "source_id") == text(task, "source_id") &&
            text(held_.back().task, "id") == text(task, "id")) {
          // If the step before ended at 0.4 and this one goes to 1.0, it moves from 0.4 to 1.0.
          step.from = held_.back().task.value("percentage", 1.0);
        }
        held_.push_back(std::move(step));
      }
    }
  }
}

// Gives the oldest step that has not ended, or null. A suspended step still counts as open and
// holds back those behind it.
ScriptedRobot::Held* ScriptedRobot::head() {
  for (Held& step : held_) {
    if (!ended(step.status)) return &step;
  }
  return nullptr;
}

void ScriptedRobot::placeOn(const Held& step, double fraction) {
  source_ = text(step.task, "source_id");
  target_ = text(step.task, "id");
  progress_ = fraction;
  const Robot& robot = h_.robot(name_);
  int32_t s = -1;
  int32_t t = -1;
  // Without a known edge the names and progress have already changed, but the pose stays as it
  // was.
  if (!robot.getIdByLm(source_, s) || !robot.getIdByLm(target_, t)) return;
  const qlm::algorithm::CubicBezier* curve = robot.edgeCurve(s, t);
  if (!curve || curve->points.empty()) return;
  const qlm::algorithm::Point p = curve->getPointByPercentage(fraction);
  x_ = p.x;
  y_ = p.y;
  const int index = curve->getIndexByPercentage(fraction);
  // The headings may be fewer than the curve's points, so the index is checked before use.
  if (index >= 0 && static_cast<size_t>(index) < curve->headings.size()) theta_ = curve->headings[index];
}

void ScriptedRobot::advance(Held& step) {
  const double to = step.task.value("percentage", 1.0);
  ++step.passes;
  if (step.passes < passesPerStep_) {
    step.status = kRunning;
    // With 4 passes per step from 0 to 1, the robot reports 0.25, 0.5 and 0.75, and the fourth
    // pass applies the outcome. The product is a double, so the division does not truncate.
    placeOn(step, step.from + (to - step.from) * step.passes / passesPerStep_);
    return;
  }
  switch (outcome_) {
    case Outcome::FINISH:
      step.status = kFinished;
      if (text(step.task, "operation") == "Script" && step.task.contains("script_args")) {
        // A script step changes the map and leaves the pose alone; without a "map" argument the
        // current map stays.
        map_ = step.task["script_args"].value("map", map_);
      } else {
        placeOn(step, to);
      }
      break;
    case Outcome::FAIL:
      step.status = kFailed;
      break;
    case Outcome::CANCEL:
      step.status = kCanceled;
      break;
    case Outcome::SUSPEND:
      step.status = kSuspended;
      --step.passes;  // stays suspended until told otherwise
      break;
  }
  // A failure or cancellation strikes one step and the next finishes normally, while a suspension
  // lasts until the outcome is changed.
  if (outcome_ != Outcome::SUSPEND) outcome_ = Outcome::FINISH;
}

RobotStatusBuilder ScriptedRobot::status() {
  readCommands();
  Held* step = head();
  bool moving = false;
  if (step) {
    advance(*step);
    // head() is asked again because the step has just ended: another open step keeps the robot
    // running, none makes it finished. The other states are reported as they are.
    overall_ = step->status == kFinished ? (head() ? kRunning : kFinished) : step->status;
    moving = overall_ == kRunning;
  } else if (overall_ != 0) {
    // With no open step, an earlier failure or cancellation also turns into finished; 0 stays
    // until a first step arrives.
    overall_ = kFinished;
  }
  RobotStatusBuilder out(name_);
  out.ready(h_.identity(), map_).pose(x_, y_, theta_).onPath(source_, target_, progress_);
  out.speeds(moving ? 0.5 : 0.0, 0.0, 0.0).taskStatus(overall_).hindered(blocked_, false);
  for (const Held& held : held_) {
    // A suspended move suspends every step the robot still holds.
    const bool suspended = overall_ == kSuspended && !ended(held.status);
    out.knownTask(text(held.task, "task_id"), suspended ? kSuspended : held.status);
  }
  if (!errorCodes_.empty()) {
    nlohmann::json errors = nlohmann::json::array();
    for (const auto& code : errorCodes_) errors.push_back({{code, "scripted"}});
    out.errors(errors.dump());
  }
  return out;
}

std::vector<nlohmann::json> ScriptedRobot::steps() const {
  std::vector<nlohmann::json> out;
  for (const Held& step : held_) out.push_back(step.task);
  return out;
}

std::vector<std::string> ScriptedRobot::finishedIds() const {
  std::vector<std::string> out;
  for (const Held& step : held_) {
    if (step.status == kFinished) out.push_back(text(step.task, "task_id"));
  }
  return out;
}

void runPass(DispatcherHarness& harness, const std::vector<ScriptedRobot*>& robots) {
  std::vector<RobotStatusBuilder> statuses;
  // Each robot must be listed once, as a second entry would advance it twice in the same pass.
  for (ScriptedRobot* robot : robots) statuses.push_back(robot->status());
  harness.fleet.publishRobots(statuses);
  harness.pass();
}

void sendRobotTo(DispatcherHarness& harness, const std::string& robotName, const std::string& location) {
  const std::string id = "to-" + location + "-" + robotName;
  nlohmann::json request = {{"id", id}, {"blocks", {{{"blockId", id + "-b"}, {"location", location}}}}};
  OrderManager& orders = harness.dispatcher().m_order_manager;
  orders.addOrder(request, ChargeType::NORMAL);
  // The stored order is edited in place to look already assigned and started, on its first block.
  // The id comes from location and robot, such as "to-LM5-R1", so a repeated trip uses the same
  // id.
  RobotOrder& order = *orders.getOrder(id);
  order.blocks[id + "-b"].operation = "Wait";
  order.currentBlockIndex = 0;
  order.state = ORDERSTATE::RUNNING;
  Robot& robot = harness.robot(robotName);
  robot.curOrderId = id;
  robot.dispatchState = ORDERSTATE::RUNNING;
  robot.resetPending = false;
}

}  // namespace dispatcher_test
