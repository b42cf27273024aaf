// The common base of every service.
#include "core/service.h"

namespace qlm {
namespace core {

// Supplies the defaults that services inherit: zero arguments, a call that ignores its input and
// yields no value, and a close that does nothing; copies share the same Lua state pointer, which
// is not closed here.
BaseService::BaseService(lua_State* L) : L_(L) {}
BaseService::BaseService(const BaseService& other) = default;
BaseService& BaseService::operator=(const BaseService& other) = default;
BaseService::~BaseService() = default;
void BaseService::close() {}
void BaseService::setServiceName(std::string name) { name_ = std::move(name); }
std::string BaseService::getServiceName() const { return name_; }
size_t BaseService::arity() const { return 0; }
ServiceValue BaseService::invoke(const std::vector<ServiceValue>&) { return ServiceValue::none(); }

BaseAttribute::~BaseAttribute() = default;

}  // namespace core
}  // namespace qlm
