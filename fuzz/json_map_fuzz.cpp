// A JSON map (".smap") as the map reader loads it: conversion, completion,
// de-duplication and scaling (ChartReader::convertJsonMap on the file's
// bytes). A refused map must carry its fatal code.
#include <cstdint>
#include <string>

#include "chart_reader.h"
#include "fuzz_support.h"
#include "utils/code.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlm_fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChartReader::MapLoad load;
  load.bytes.assign(reinterpret_cast<const char*>(data), size);
  load.fileMd5 = qlm::utils::code::md5(load.bytes);
  if (ChartReader::convertJsonMap("fuzz", load)) {
    if (!load.map) qlm_fuzz::fail("accepted map without content");
    std::string normal, error;
    ChartReader::normalMapJson(*load.map, normal, error);
  } else if (load.fatal == 0) {
    qlm_fuzz::fail("refused map without a fatal code");
  }
  return 0;
}
