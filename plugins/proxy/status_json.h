// The JSON form in which the device proxy logs the status messages it
// publishes: every field printed, also those at their default, with the
// field names as declared, on one line.
#pragma once

#include <string>

#include <google/protobuf/message.h>

namespace proxy {

std::string statusJson(const google::protobuf::Message& message);

}  // namespace proxy
