// A plug-in object set up the way the host sets it up, for the order
// interface's tests and benchmarks.
#pragma once

#include <string>

#include <lua.hpp>

#include "support/core_test_support.h"

namespace order_test {

// What the host does for getPlugin(name) once the provider made the object.
inline void setUpLikeTheHost(qlm::core::NPlugin& plugin, const std::string& name, lua_State* L) {
  plugin.setName(name);
  plugin.setOriginalName(name);
  plugin.initialize();
  core_test::setUpPlugin(plugin, name, L);
  plugin.saveParam();
}

}  // namespace order_test
