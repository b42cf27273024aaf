// The paged order queries as the order interface passes them on: page, a
// size within the interface's bound, sort field, sort order and a where-
// clause text, over a small orders database in a temporary folder. The reply
// must always be a JSON object: a page or the failure reply.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "storekeep/dispatcher_storage.h"
#include "support/temp_dir.h"

namespace {

using qlm::utils::db::DispatcherStorage;

DispatcherStorage& storage() {
  static qlm_test::TempDir dir;
  static std::unique_ptr<DispatcherStorage> storage = [] {
    auto s = DispatcherStorage::openAt(dir.file("orders.sqlite"));
    for (int i = 1; i <= 12; ++i) {
      qlm::utils::db::OrderDO o;
      o.id = "o" + std::to_string(i);
      o.state = i % 2 ? "RUNNING" : "FINISHED";
      o.create_time = i;
      o.vehicle = i % 3 ? "AMB-01" : "AMB-02";
      s->saveOrderDO(o);
      qlm::utils::db::SimpleOrderDO so;
      so.id = "s" + std::to_string(i);
      so.state = o.state;
      so.create_time = i;
      s->saveSimpleOrderDO(so);
    }
    return s;
  }();
  return *storage;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  storage();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // Numbers come from the end of the input, texts from its start.
  const int32_t page = input.ConsumeIntegral<int32_t>();
  const int32_t pageSize = input.ConsumeIntegralInRange<int32_t>(0, DispatcherStorage::kMaxPageSize);
  const bool simple = input.ConsumeBool();
  const std::string orderBy = input.ConsumeRandomLengthString(64);
  const std::string order = input.ConsumeRandomLengthString(16);
  const std::string where = input.ConsumeRemainingBytesAsString();

  const std::string reply = simple ? storage().selectSimpleOrder(page, pageSize, orderBy, order, where)
                                   : storage().selectOrder(page, pageSize, orderBy, order, where);
  const auto parsed = nlohmann::json::parse(reply, nullptr, false);
  if (!parsed.is_object() || (!parsed.contains("list") && !parsed.contains("code"))) {
    qlm_fuzz::fail("paged query reply is neither a page nor the failure reply: " + reply);
  }
  return 0;
}
