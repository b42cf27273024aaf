// The robot information record (see info.h).
#include "chasis/info.h"

namespace qlm {
namespace chasis {

Info::object_creator Info::create_object;

Info::object_creator::object_creator() { Info::Instance(); }

Info* Info::Instance() {
  static Info instance;
  return &instance;
}

Info::Info() = default;
Info::~Info() = default;

nlohmann::json Info::getJson() {
  boost::shared_lock<boost::shared_mutex> guard(mutex_);
  return document_;
}

}  // namespace chasis
}  // namespace qlm
