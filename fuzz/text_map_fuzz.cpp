// A text map (".map") as the map reader loads it: MapReader::ReadIn on a
// file holding the input.
#include <cstdint>

#include "fuzz_support.h"
#include "map_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qlm_fuzz::InputFile file(".map");
  qlm::protocol::Message_Map map;
  if (!MapReader().ReadIn(file.write(data, size), map)) qlm_fuzz::fail("text map file not read");
  return 0;
}
