// The poster of state changes (queues no notification yet).
#include "orders/poster.h"

Poster& Poster::instance() {
  static Poster poster;
  return poster;
}

void Poster::setSchedule(VyrSchedule* s) { schedule = s; }

void Poster::publishNewState(const std::string&, ORDERSTATE, const RobotOrder*, const SimpleOrder*) {}

bool Poster::submitPostJob(const std::string&, const nlohmann::json&) { return false; }

void Poster::run() {}
