// Failure type of the planner's checked operations.
#include "mapf/error.h"

#include <utility>

namespace mapf {

namespace {
// Place given by the point-flag accessors instead of a check number.
constexpr const char* kFlagPlace = "MAPF_DEF_APOINT_PROPERTIES";
}  // namespace

MapfError::MapfError(const std::string& operation, std::string place)
    : std::runtime_error(operation), place_(std::move(place)) {}

void fail(const char* operation, int place) { throw MapfError(operation, std::to_string(place)); }

void failFlag(const char* accessor) { throw MapfError(accessor, kFlagPlace); }

}  // namespace mapf
