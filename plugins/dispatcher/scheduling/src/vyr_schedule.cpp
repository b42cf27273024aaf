// VyrSchedule: the command queue, the scheduler cycle with its intake and
// list upkeep, the hand-over of orders to the command processing, the
// schedules per robot and the settling of an order's group.
#include "scheduling/vyr_schedule.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "easy_time_logger.h"
#include "stopwatch.h"
#include "traffic/dispatch_site.h"
#include "storekeep/dispatcher_storage.h"
#include "utils/logger/logger.h"

namespace {

// FAILED is missing on purpose of the lists below: a failed simple order stays among the
// unfinished ones.
bool isEnded(ORDERSTATE state) {
  return state == ORDERSTATE::FINISHED || state == ORDERSTATE::STOPPED || state == ORDERSTATE::MANUAL_FINISHED;
}

// Wall-clock time in whole seconds, the unit in which simple orders keep their creation and end
// times.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A missing member and one of another type both give false, so after a true the value can be read
// as a string without an exception.
bool isTextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

}  // namespace

// Queues a command that has no journal row; sequence 0 tells takeCommands that there is nothing to
// drop. Texts and sequences are two lists paired by index, so both change under the same lock.
void VyrSchedule::setOrderList(std::string text) {
  std::lock_guard<std::mutex> lock(orderCommandsMutex);
  orderCommands.push_back(std::move(text));
  orderCommandSeqs.push_back(0);
}

bool VyrSchedule::acceptCommand(std::string text) {
  // Queued by the journal once the command is synced, under the journal's
  // lock: the queue keeps the journal's order, and the queue lock is held
  // for the push only, never across a sync, so the cycle's take of the
  // queue never waits for the disk.
  return qlm::utils::db::dispatcherStorage().journalCommand(text, [this, &text](int64_t seq) {
    std::lock_guard<std::mutex> lock(orderCommandsMutex);
    orderCommands.push_back(std::move(text));
    orderCommandSeqs.push_back(seq);
  });
}

// Puts commands left in the journal by an earlier run ahead of those already queued, since they
// were given first.
void VyrSchedule::replayJournal() {
  // Read before the queue lock is taken. acceptCommand takes the queue lock while the journal's
  // lock is held, so asking the journal from inside the queue lock could leave the two threads
  // waiting for each other.
  std::vector<qlm::utils::db::CommandDO> stored = qlm::utils::db::dispatcherStorage().journaledCommands();
  if (stored.empty()) return;
  QLM_LOG(info, "replay commands", stored.size());
  std::lock_guard<std::mutex> lock(orderCommandsMutex);
  std::vector<std::string> texts;
  std::vector<int64_t> seqs;
  // With 5, 6 and 7 stored and 7 already queued, 5 and 6 are added and the queue reads 5, 6, 7.
  for (auto& command : stored) {
    // Commands stored while this run started are queued already.
    if (std::find(orderCommandSeqs.begin(), orderCommandSeqs.end(), command.seq) != orderCommandSeqs.end()) continue;
    texts.push_back(std::move(command.text));
    seqs.push_back(command.seq);
  }
  // Both lists grow at the front by the same number of items, which keeps each text beside its
  // sequence.
  orderCommands.insert(orderCommands.begin(), texts.begin(), texts.end());
  orderCommandSeqs.insert(orderCommandSeqs.begin(), seqs.begin(), seqs.end());
}

bool VyrSchedule::hasSimpleOrder(const std::string& id) const { return simpleOrders.count(id) > 0; }

// Builds the same shape takeCommand reads, a command name with the order as its body.
nlohmann::json VyrSchedule::makeSetOrderCommand(const RobotOrder& order) const {
  return {{"body", order.orderJson()}, {"command", "setOrder"}};
}

// One scheduler cycle, whose order matters. New commands fill the lists, the lists are thinned,
// and the schedules are brought in line with the robots before the joins build on them. Orders
// that no robot could join collect in pendingOrders, and the search for the nearest robot works on
// those.
void VyrSchedule::run() {
  EasyTimeLogger timer("schedule");
  std::vector<std::string> texts;
  std::vector<int64_t> seqs;
  {
    // The swap takes the whole queue at once and leaves it empty, so threads that add commands
    // wait for a moment only and not for the cycle.
    std::lock_guard<std::mutex> lock(orderCommandsMutex);
    texts.swap(orderCommands);
    seqs.swap(orderCommandSeqs);
  }
  timer.mark("lock");
  QLM_LOG(debug, "Schedule is running ", texts.size(), dispatcher->m_reboot_disconnect);
  if (!texts.empty()) takeCommands(timer, texts, seqs);
  // Checked after the commands were taken: while the flag is set orders still come in and are
  // held, but none is joined, sent or published.
  if (dispatcher->m_reboot_disconnect) {
    QLM_LOG_TEXT(debug, "Schedule is return by m_reboot_disconnect");
    return;
  }
  QLM_LOG_TEXT(debug, "Schedule is running v2.");
  // Read once per cycle, so all steps of a pass work with the same value even if the setting
  // changes meanwhile.
  joinableDist = dispatcher->JoinableDist.get();
  detailLog = dispatcher->PassDetailLog.get();

  const size_t unfinishedBefore = unfinishedSimpleOrders.size();
  updateUnfinishedSimpleOrders();
  timer.mark("updateUnO");
  const size_t waitingBefore = waitingOrders.size();
  updateWaitingOrders();
  timer.mark("updateWOL");
  updateSimpleOrders();
  timer.mark("updateUnSO");
  updateRobotSchedules();
  timer.mark("updateRS");
  advanceRobotSchedules();
  timer.mark("updateRS2");

  // Receives the load order ids of simple orders first and the plain orders after them.
  std::vector<std::string> pendingOrders;
  prepareJoins();
  joinSimpleOrders(pendingOrders);
  timer.mark("join");
  joinWaitingOrders(timer, pendingOrders);
  finishJoins();
  timer.mark("earlyAssign");
  sendCurrentOrders();
  timer.mark("sendBlocks");

  NearestOrderSet publishCandidates;
  searchNearestOrders(timer, pendingOrders, publishCandidates);
  timer.mark("RSN");
  const std::vector<NearestOrderCandidate> published = choosePublished(publishCandidates);
  timer.mark("less");
  publishOrders(published);
  timer.mark("setOrder");

  timer.log();
  QLM_LOG(debug, "VyrSchedule", unfinishedBefore, unfinishedSimpleOrders.size(), waitingOrders.size(), waitingBefore,
          pendingOrders.size(), published.size(), std::string(), std::string());
}

// Every queued text is used once. A text that cannot be read, or whose body
// the order constructors refuse, is logged with its text and dropped; the
// texts after it are still carried out. A journaled text's row goes with
// the changes it made, in the pass's commit.
void VyrSchedule::takeCommands(EasyTimeLogger& timer, const std::vector<std::string>& texts,
                               const std::vector<int64_t>& seqs) {
  for (size_t i = 0; i < texts.size(); ++i) {
    timer.loopMark("getOrders.loop");
    try {
      takeCommand(texts[i]);
    } catch (const std::exception& e) {
      QLM_LOG(error, "init_order", "command dropped", e.what(), texts[i]);
    }
    // The row goes even when the command threw, otherwise a text that cannot be read would come
    // back with each replay. Sequence 0 has no row.
    if (i < seqs.size() && seqs[i] > 0) qlm::utils::db::dispatcherStorage().dropCommand(seqs[i]);
  }
  timer.mark("getOrders");
}

// Orders and added blocks are handled here and other commands are passed on. Text that is not JSON
// throws and is caught by takeCommands; JSON without the expected members is left without effect.
void VyrSchedule::takeCommand(const std::string& text) {
  nlohmann::json command = nlohmann::json::parse(text);
  QLM_LOG(info, "init_order", command.dump());
  if (!command.is_object() || !isTextMember(command, "command")) return;
  const std::string& name = command["command"].get_ref<const std::string&>();
  // Passed on as received, not as parsed and written again.
  if (name != "setOrder" && name != "addBlocks") {
    handOver(text);
    return;
  }
  auto body = command.find("body");
  // takeOrderBody reads the id as a string without asking again, so this check has to come first.
  if (body == command.end() || !body->is_object() || !isTextMember(*body, "id")) return;
  takeOrderBody(*body);
}

// A body with both fromLoc and toLoc is a simple order. Any other is a robot order: its blocks go
// to an order that is held again, or it becomes a new waiting order.
void VyrSchedule::takeOrderBody(nlohmann::json& body) {
  if (isTextMember(body, "fromLoc") && isTextMember(body, "toLoc")) {
    // The default is filled in only when the member is absent; a value sent with the order is
    // kept.
    auto poster = body.find("statePoster");
    if (poster == body.end()) body["statePoster"] = dispatcher->SimpleOrderStatePosterId.get();
    addSimpleOrder(body);
    return;
  }
  OrderManager& orders = dispatcher->m_order_manager;
  const std::string id = body["id"].get<std::string>();
  // An order that ended and left memory takes the blocks as a held one.
  if (orders.reloadEnded(id)) {
    orders.addOrder(body, ChargeType::NORMAL);
    return;
  }
  // The constructor may throw on a bad body. Building the order before its id enters waitingOrders
  // means a refused order leaves no id behind.
  RobotOrder order(body, ChargeType::NORMAL);
  waitingOrders.push_back(id);
  // The group is settled before the order is handed to the manager, so the held order already has
  // it. The result is acted on afterwards, because the error has to be set on the held order.
  const bool grouped = setRobotGroup(order);
  orders.addOrder(order);
  if (!grouped) {
    orders.getOrder(id)->setError(60002, "group is invalid!");
    orders.terminate(id, true);
  }
}

// Both lists are thinned in place, in their order: the ids kept move
// forward over the ones dropped, so a pass allocates and frees nothing here.
void VyrSchedule::updateUnfinishedSimpleOrders() {
  // Counts the ids kept, which is also the next place to write. If B leaves A, B, C, then C moves
  // to index 1 and the list is cut to 2.
  size_t kept = 0;
  for (size_t i = 0; i < unfinishedSimpleOrders.size(); ++i) {
    const std::string& id = unfinishedSimpleOrders[i];
    SimpleOrder* order = getSimpleOrder(id);
    if (!order) continue;
    // An order without a vehicle is fine, it has yet to get one. A named vehicle that the site
    // does not have can never carry it out.
    if (!order->vehicle.empty() && !findRobot(order->vehicle)) {
      QLM_LOG(debug, order->vehicle, "vehicle name is wrong", id);
      stopSimpleOrder(*order, 60003, "vehicle name is wrong");
      endedSimple_.push_back({id, steadyNowNs()});
      continue;
    }
    // With fewer than two groups the order's group is not checked here.
    if (dispatcher->m_group_robots.size() >= 2 && !dispatcher->m_group_robots.count(order->group)) {
      QLM_LOG(debug, order->group, "group is not exits", id);
      stopSimpleOrder(*order, 60002, "group is not exits");
      endedSimple_.push_back({id, steadyNowNs()});
      continue;
    }
    if (isEnded(order->state)) {
      // An ended order leaves the list in either case, but is noted in endedSimple_ with its time
      // only if the state is final.
      if (isFinalState(order->state)) endedSimple_.push_back({id, steadyNowNs()});
      continue;
    }
    // A string must not be moved onto itself, hence the test. The id reference above points at
    // this element and is not used after the move.
    if (kept != i) unfinishedSimpleOrders[kept] = std::move(unfinishedSimpleOrders[i]);
    ++kept;
  }
  unfinishedSimpleOrders.resize(kept);
}

// Keeps the ids that still wait for a robot. An order that got one drops out here, which is why
// resetRobotOrders has to add it again when it goes back to waiting.
void VyrSchedule::updateWaitingOrders() {
  size_t kept = 0;
  for (size_t i = 0; i < waitingOrders.size(); ++i) {
    const RobotOrder* order = dispatcher->m_order_manager.getOrder(waitingOrders[i]);
    if (!order || order->state != ORDERSTATE::TOBEDISPATCHED) continue;
    if (kept != i) waitingOrders[kept] = std::move(waitingOrders[i]);
    ++kept;
  }
  waitingOrders.resize(kept);
}

// Runs ahead of joinWaitingOrders, so simple orders get the first pick of the robots. Both the
// simple order and its load must still wait.
void VyrSchedule::joinSimpleOrders(std::vector<std::string>& pendingOrders) {
  OrderManager& orders = dispatcher->m_order_manager;
  for (const std::string& id : unfinishedSimpleOrders) {
    SimpleOrder* order = getSimpleOrder(id);
    if (!order || order->state != ORDERSTATE::TOBEDISPATCHED) continue;
    const RobotOrder* load = orders.getOrder(order->loadOrderId);
    if (!load || load->state != ORDERSTATE::TOBEDISPATCHED) continue;
    // A working copy: it goes in with the vehicle the order already names and is taken as the
    // chosen robot afterwards, so a failed try leaves the order unchanged.
    std::string vehicle = order->vehicle;
    if (getRobot(*order, vehicle)) {
      order->setVehicle(vehicle);
      orders.setVehicle(order->loadOrderId, vehicle);
      // Load and unload must go to the same robot, as the goods it picks up are on board until it
      // sets them down.
      orders.setVehicle(order->unloadOrderId, vehicle);
      // Leaving TOBEDISPATCHED keeps the next cycle from joining the order again.
      order->setOrderState(ORDERSTATE::CREATED);
    } else {
      // The load order's id is noted, not the simple order's, so the list holds robot order ids
      // throughout.
      pendingOrders.push_back(order->loadOrderId);
    }
  }
}

void VyrSchedule::joinWaitingOrders(EasyTimeLogger& timer, std::vector<std::string>& pendingOrders) {
  for (const std::string& id : waitingOrders) {
    timer.loopMark("earlyAssign.loop");
    RobotOrder* order = dispatcher->m_order_manager.getOrder(id);
    if (!order) continue;
    // The list was thinned at the start of the cycle, but steps since then can have changed the
    // state.
    if (order->state != ORDERSTATE::TOBEDISPATCHED) {
      if (detailLog) QLM_LOG(debug, id, "is not waited order", orderStateToString(order->state));
      continue;
    }
    std::string vehicle = order->vehicle;
    if (getRobot(*order, vehicle)) {
      order->setVehicle(vehicle);
      order->syncOrderState(ORDERSTATE::CREATED);
    } else {
      pendingOrders.push_back(id);
    }
  }
}

// The command goes again every cycle until the robot is seen running the
// order (the synchronisation then marks it published).
void VyrSchedule::sendCurrentOrders() {
  for (const auto& item : robotSchedules) {
    const ScheduleEntry& current = item.second.currentOrder;
    if (current.orderId.empty() || current.published) continue;
    const RobotOrder* order = dispatcher->m_order_manager.getOrder(current.orderId);
    // If the order has vanished nothing is sent; advanceRobotSchedules takes the entry for ended
    // in the next cycle.
    if (order) handOver(makeSetOrderCommand(*order).dump());
  }
}

// Brings the schedules in line with the site's robots: those of robots that are gone are removed,
// and new robots start with an empty one.
void VyrSchedule::initScene() {
  std::string removed;
  for (auto it = robotSchedules.begin(); it != robotSchedules.end();) {
    if (findRobot(it->first)) {
      ++it;
      continue;
    }
    removed += it->first + "|";
    // The name is noted before the erase destroys it, and erase returns the next position, so the
    // loop does not step on by itself.
    it = robotSchedules.erase(it);
  }
  QLM_LOG(debug, "removedRobot", removed);
  // emplace leaves an existing schedule as it is, so a robot that stays keeps its orders.
  for (const auto& robot : dispatcher->m_robots) robotSchedules.emplace(robot.first, RobotSchedule());
}

bool VyrSchedule::setRobotGroup(RobotOrder& order) { return settleGroup(order); }

bool VyrSchedule::setRobotGroup(SimpleOrder& order) { return settleGroup(order); }

// A robot order or a simple order: the vehicle's group, else the site's
// only group; a group given must be one the site has.
template <typename Order>
bool VyrSchedule::settleGroup(Order& order) {
  // A given group is checked but not changed. Without one, a site with the single group A gives A,
  // while a site with two groups and no known vehicle gives false.
  if (!order.group.empty()) return dispatcher->m_group_robots.count(order.group) > 0;
  const Robot* robot = order.vehicle.empty() ? nullptr : findRobot(order.vehicle);
  if (robot) {
    order.setGroup(robot->group);
    return true;
  }
  if (dispatcher->m_group_robots.size() == 1) {
    order.setGroup(dispatcher->m_group_robots.begin()->first);
    return true;
  }
  QLM_LOG(debug, order.id, "group is empty");
  return false;
}

// Ends a simple order with an error and takes its load and unload orders along, so that no robot
// goes on with one half. The caller takes the id off the unfinished list.
void VyrSchedule::stopSimpleOrder(SimpleOrder& order, uint32_t code, const std::string& text) {
  order.setError(code, text);
  order.setOrderState(ORDERSTATE::STOPPED);
  const int64_t now = nowSeconds();
  // An order stopped before its load began has no creation time yet and gets the time of the stop.
  if (order.createTime == 0) order.setCreateTime(now);
  order.setTerminalTime(now);
  OrderManager& orders = dispatcher->m_order_manager;
  for (const std::string& id : {order.loadOrderId, order.unloadOrderId}) {
    RobotOrder* robotOrder = orders.getOrder(id);
    if (!robotOrder) continue;
    robotOrder->setError(code, text);
    orders.terminate(id, true);
  }
}

// Simply asks the robot. The scheduler itself goes through the host for this, as it does for
// sending orders and finishing blocks.
bool ScheduleHost::orderToRobot(Robot& robot, RobotOrder& order) { return robot.orderToRobot(order); }

bool VyrSchedule::robotAdmits(Robot& robot, RobotOrder& order) { return host->orderToRobot(robot, order); }

void VyrSchedule::handOver(const std::string& text) { host->setOrder(text); }

void VyrSchedule::finishWaitingBlock(const std::string& robot) { host->autoFinishBlock(robot); }

// An exact match with the FromBinTask setting; updateRobotSchedules counts a task that differs as
// an unload.
bool VyrSchedule::isLoadTask(const std::string& binTask) const { return binTask == dispatcher->FromBinTask.get(); }

// Gives the dispatcher's own robot, not a copy, so changes made through the pointer reach it. An
// unknown name gives null, which callers have to test.
Robot* VyrSchedule::findRobot(const std::string& name) const {
  auto it = dispatcher->m_robots.find(name);
  return it == dispatcher->m_robots.end() ? nullptr : &it->second;
}
