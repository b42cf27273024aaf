// Requests to the order interface's HTTP API as a client may send them: a
// POST of any body to any order route, or a GET of the order queries with
// any page, size, order and where-clause, or of an order's details with any
// id; one keep-alive connection of a real HTTP client to the running plug-in
// with a dispatcher beside it. Every request gets a reply.
#include <fuzzer/FuzzedDataProvider.h>
#include <httplib.h>

#include <cstdint>
#include <memory>
#include <string>

#include "running_order_interface.h"

namespace {

const char* const kPostRoutes[] = {"/postest",   "/setOrder",       "/addBlocks",      "/markComplete",
                                   "/terminate", "/manualFinished", "/redoFailedOrder"};
const char* const kQueryRoutes[] = {"/orders", "/simpleOrders"};
const char* const kDetailRoutes[] = {"/orderDetails/", "/orderDetailsByExternalId/"};
const char* const kQueryParams[] = {"page", "size", "orderBy", "orderMethod", "where"};

httplib::Client& client() {
  static std::unique_ptr<httplib::Client> c = [] {
    auto made = std::make_unique<httplib::Client>("127.0.0.1", qlm_fuzz::runningOrderInterface().httpPort);
    made->set_keep_alive(true);
    made->set_tcp_nodelay(true);
    made->set_read_timeout(20, 0);
    return made;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  qlm_fuzz::runningOrderInterface();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string what;
  const auto request = [&in, &what]() -> httplib::Result {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        what = in.PickValueInArray(kPostRoutes);
        return client().Post(what.c_str(), in.ConsumeRemainingBytesAsString(), "application/json");
      case 1: {
        what = in.PickValueInArray(kQueryRoutes);
        httplib::Params params;
        while (in.remaining_bytes() > 0) {
          const std::string name = in.PickValueInArray(kQueryParams);
          params.emplace(name, in.ConsumeRandomLengthString(256));
        }
        return client().Get(what.c_str(), params, httplib::Headers());
      }
      default:
        what = in.PickValueInArray(kDetailRoutes);
        what += httplib::detail::encode_query_param(in.ConsumeRemainingBytesAsString());
        return client().Get(what.c_str());
    }
  };
  const httplib::Result result = request();
  if (!result) qlm_fuzz::fail("no reply to " + what + ": " + httplib::to_string(result.error()));
  qlm_fuzz::runningOrderInterface().forgetCalls();
  return 0;
}
