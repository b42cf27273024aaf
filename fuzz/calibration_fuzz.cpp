// The robot.cp document as the host loads it at start: the text parsed as
// JSON (a parse error is the host's "Read robot.cp error"), then handed to
// the store without saving. A refused document must carry its reason and
// leave the store as it was.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chasis/calibration.h"
#include "fuzz_support.h"
#include "utils/code.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const std::vector<char> raw(text.begin(), text.end());
  const std::string md5 = qlm::utils::code::md5(text);
  auto* store = qlm::chasis::Calibration::Instance();
  const std::string before = store->md5();
  std::string error;
  if (!store->set(document, md5, raw, error, false, false, true)) {
    if (error.empty()) qlm_fuzz::fail("document refused without a reason");
    if (store->md5() != before) qlm_fuzz::fail("refused document changed the store");
    return 0;
  }
  store->getJson();
  store->getRawJson();
  return 0;
}
